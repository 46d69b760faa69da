#include "s3/error.h"
