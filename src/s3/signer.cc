#include "s3/signer.h"
