#include "varnelo.h"

int main() { return runVarnelo(); }
