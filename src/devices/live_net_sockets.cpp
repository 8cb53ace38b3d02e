#include "devices/live_net_sockets.h"
