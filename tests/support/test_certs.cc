#include "support/test_certs.h"
