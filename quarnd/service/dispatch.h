// The dispatch routines of program 150001, registered by start-up for
// versions 1 and 2 on every transport.
#pragma once

#include <rpc/rpc.h>

void dispatch_v1(struct svc_req *req, SVCXPRT *transport);
void dispatch_v2(struct svc_req *req, SVCXPRT *transport);
