#include "main/placement.h"
