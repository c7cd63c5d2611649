#pragma once

#include <windows.h>

// The eleven procedures of wintun.dll that the adapter uses, declared here only for their types:
// they are looked up by name. Adapters and sessions are opaque. One that returns a pointer reports
// failure as null, with the thread's last error set.
extern "C" {

void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnel_type, const GUID* guid);
void WINAPI WintunCloseAdapter(void* adapter);
void WINAPI WintunGetAdapterLUID(void* adapter, ULONG64* luid);
DWORD WINAPI WintunGetRunningDriverVersion();  // 0 on failure

void* WINAPI WintunStartSession(void* adapter, DWORD capacity);
void WINAPI WintunEndSession(void* session);
HANDLE WINAPI WintunGetReadWaitEvent(void* session);  // the session owns it

BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size);
void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet);
BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size);
void WINAPI WintunSendPacket(void* session, const BYTE* packet);

}  // extern "C"
