#include "unigram.h"
