#include "varnelo.h"

int runVarnelo() { return 0; }
