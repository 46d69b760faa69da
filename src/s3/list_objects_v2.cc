#include "s3/list_objects_v2.h"
