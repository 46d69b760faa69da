#include "s3/profile.h"
