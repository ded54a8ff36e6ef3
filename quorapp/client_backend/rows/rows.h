#pragma once

// Every row type of the store.

#include "quorapp/client_backend/rows/account_rows.h"
#include "quorapp/client_backend/rows/attachment_rows.h"
#include "quorapp/client_backend/rows/channel_rows.h"
#include "quorapp/client_backend/rows/message_rows.h"
#include "quorapp/client_backend/rows/org_rows.h"
#include "quorapp/client_backend/rows/row.h"
