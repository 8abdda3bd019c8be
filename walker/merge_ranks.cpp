#include "merge_ranks.h"
