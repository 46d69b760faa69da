#include "s3/retry.h"
