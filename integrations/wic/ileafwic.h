// The Windows codec for Interleaf images (ileafwic.dll): a WIC decoder, which every program
// that reads images through the Windows Imaging Component then reads them with (Explorer,
// Photos, Paint, Office), and a thumbnail provider for Explorer. The installer
// (integrations/msi) registers both.
#pragma once

#include <atomic>
#include <unknwn.h>
#include <windows.h>

// {FB410001-1C3D-4399-8781-984E9D2D3E11}
inline constexpr CLSID clsid_ileaf_decoder = {
    0xfb410001, 0x1c3d, 0x4399, {0x87, 0x81, 0x98, 0x4e, 0x9d, 0x2d, 0x3e, 0x11}};
// {E7604063-D7C6-4942-9D19-2E408CB3F96C}: the container format WIC names Interleaf by.
inline constexpr GUID guid_container_ileaf = {
    0xe7604063, 0xd7c6, 0x4942, {0x9d, 0x19, 0x2e, 0x40, 0x8c, 0xb3, 0xf9, 0x6c}};
// {5614B188-1458-4D4B-93B2-F8728B9B838C}
inline constexpr CLSID clsid_ileaf_thumbnail_provider = {
    0x5614b188, 0x1458, 0x4d4b, {0x93, 0xb2, 0xf8, 0x72, 0x8b, 0x9b, 0x83, 0x8c}};

// Objects and server locks alive: the DLL may be unloaded at 0.
extern std::atomic<long> live_objects;

// New objects, with one reference for the caller, asked for as riid.
HRESULT create_decoder(REFIID riid, void** object);
HRESULT create_thumbnail_provider(REFIID riid, void** object);
