#include "whitespace.h"
