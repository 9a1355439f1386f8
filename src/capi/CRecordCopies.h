// Copies between the records of the C++ interface and their C twins.
//
// Numeric fields are copied as they are. The texts address, id and name are
// copied up to and including their NUL and never beyond their field; the
// bytes of the target behind the NUL keep their values, and a text filling its
// whole field is copied whole, without a NUL. Gaps between fields are not
// written.
#pragma once

#include "svapi/SVApi.h"
#include "svapi/SVApiC.h"

namespace svcapi {

void copyServerInfo(const svapi::SVApi::ServerInfo& from, SVCServerInfo& to);
void copyServerInfo(const SVCServerInfo& from, svapi::SVApi::ServerInfo& to);
void copyScreenConfig(const svapi::SVApi::ScreenConfig& from, SVCScreenConfig& to);
// Every field whole, both texts included.
void copyDeviceConfig(const svapi::SVApi::DeviceConfig& from, SVCDeviceConfig& to);
svapi::SVApi::DeviceGeometry toDeviceGeometry(const SVCDeviceGeometry& from);
// Point by point, six values each; the two records must have equally many
// points.
void fillValidationResult(const svapi::SVApi::SVValidationResult& from, SVCValidationResult& to);

}  // namespace svcapi
