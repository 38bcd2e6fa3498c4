#include "main/page_bridge.h"
