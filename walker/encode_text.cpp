#include "encode_text.h"
