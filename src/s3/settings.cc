#include "s3/settings.h"
