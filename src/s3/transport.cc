#include "s3/transport.h"
