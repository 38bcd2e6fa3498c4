#include "bluetooth/bluetooth.h"
