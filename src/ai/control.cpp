#include "ai/control.h"
