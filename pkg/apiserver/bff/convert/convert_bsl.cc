#include "pkg/apiserver/bff/convert/convert.h"
