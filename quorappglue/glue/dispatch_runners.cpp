/*
 * Builds the front end's method table by handing one empty table to the registration function of
 * each method group in turn, then returning the filled table by value.
 */
#include "quorappglue/glue/dispatch_runners.h"

#include "quorappglue/glue/account_methods.h"
#include "quorappglue/glue/attachment_methods.h"
#include "quorappglue/glue/enumeration_methods.h"
#include "quorappglue/glue/message_methods.h"
#include "quorappglue/glue/notification_methods.h"
#include "quorappglue/glue/org_channel_methods.h"
#include "quorappglue/glue/own_account_methods.h"
#include "quorappglue/glue/peer_methods.h"
#include "quorappglue/glue/search_methods.h"
#include "quorappglue/glue/session_methods.h"
#include "quorappglue/glue/standalone_methods.h"

namespace quor::glue {

MethodTable dispatchRunners() {
  MethodTable table;
  // A group's methods become callable only through its call here; a new group needs its own line.
  AddSessionMethods(table);
  AddStandaloneMethods(table);
  AddNotificationMethods(table);
  AddEnumerationMethods(table);
  AddPeerMethods(table);
  AddAccountCreationMethods(table);
  AddOwnAccountMethods(table);
  AddOrgChannelMethods(table);
  AddMessageMethods(table);
  AddAttachmentMethods(table);
  AddSearchMethods(table);
  return table;
}

}  // namespace quor::glue
