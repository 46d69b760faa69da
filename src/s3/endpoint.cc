#include "s3/endpoint.h"
