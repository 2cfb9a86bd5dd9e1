#include "core/deployment.h"
