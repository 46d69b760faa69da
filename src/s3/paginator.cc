#include "s3/paginator.h"
