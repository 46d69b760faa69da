#include "s3/client.h"
