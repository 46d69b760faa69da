#include "s3/region.h"
