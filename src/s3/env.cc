#include "s3/env.h"
