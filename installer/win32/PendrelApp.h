// Pendrel's application object.
#pragma once

#include "ZqDialog.h"

class CPendrelApp : public ZqApp {
 public:
  BOOL InitInstance() override;
};
