#include "main/page_url.h"
