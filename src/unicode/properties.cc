#include "unicode/properties.h"
