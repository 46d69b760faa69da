#include "support/sigv4_check.h"
