#include "devices/scanners.h"
