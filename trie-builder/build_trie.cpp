#include "build_trie.h"
