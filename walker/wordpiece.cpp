#include "wordpiece.h"
