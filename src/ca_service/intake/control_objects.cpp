#include "ca_service/intake/control_objects.h"
