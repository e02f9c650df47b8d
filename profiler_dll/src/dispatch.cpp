// Client event dispatch. (Frame in progress.)
#include "client.h"

int EventDispatcher(QVAPI_Event* event) {
  (void)event;
  return 1;
}
