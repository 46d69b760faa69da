#include "fatal.h"
