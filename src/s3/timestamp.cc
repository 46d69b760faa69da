#include "s3/timestamp.h"
