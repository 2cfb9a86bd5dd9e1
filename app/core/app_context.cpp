#include "core/app_context.h"
