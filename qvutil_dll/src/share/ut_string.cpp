#include "qvutil.h"
