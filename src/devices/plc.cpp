#include "devices/plc.h"
