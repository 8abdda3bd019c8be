#include "double_array_trie.h"
