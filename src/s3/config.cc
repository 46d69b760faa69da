#include "s3/config.h"
