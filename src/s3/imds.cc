#include "s3/imds.h"
