#include "main/reachability.h"
