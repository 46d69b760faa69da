#include "text_form.h"
