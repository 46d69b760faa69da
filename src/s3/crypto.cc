#include "s3/crypto.h"
