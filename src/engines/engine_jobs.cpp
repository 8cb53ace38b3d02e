#include "engines/engine_jobs.h"
