#include <memory>

#include "ata/ata_disk_model.h"
#include "ata/ata_identify_words.h"
#include "csmi/csmi_controller.h"
#include "csmi/csmi_offsets.h"

SimStpResponder simAtaDiskStpResponder(std::shared_ptr<SimAtaDisk> disk) {
    return [disk](const SimStpCommand& command, uint8_t* data, uint32_t dataLength) {
        SimAtaRegisters in;
        const auto& fis = command.commandFis;
        in.command = fis[kSimFisCommand];
        in.features = fis[kSimFisFeatures];
        in.lbaLow = fis[kSimFisLbaLow];
        in.lbaMid = fis[kSimFisLbaMid];
        in.lbaHigh = fis[kSimFisLbaHigh];
        in.device = fis[kSimFisDevice];
        in.hobLbaLow = fis[kSimFisLbaLowExp];
        in.hobLbaMid = fis[kSimFisLbaMidExp];
        in.hobLbaHigh = fis[kSimFisLbaHighExp];
        in.hobFeatures = fis[kSimFisFeaturesExp];
        in.sectorCount = fis[kSimFisSectorCount];
        in.hobSectorCount = fis[kSimFisSectorCountExp];
        SimStpReply reply;
        if (fis[kSimFisType] != kSimFisTypeHostToDevice || !(fis[kSimFisFlags] & kSimFisCommandBit)) {
            reply.csmiReturnCode = kSimCsmiStatusInvalidParameter;
            return reply;
        }
        SimAtaOutcome outcome = disk->execute(in, data, dataLength);
        if (outcome.requestFailed) {
            reply.csmiReturnCode = outcome.csmiReturnCode;
            return reply;
        }
        reply.statusFis[kSimFisType] = kSimFisTypeDeviceToHost;
        reply.statusFis[kSimFisCommand] = outcome.status;
        reply.statusFis[kSimFisFeatures] = outcome.error;
        reply.statusFis[kSimFisLbaLow] = outcome.out.lbaLow;
        reply.statusFis[kSimFisLbaMid] = outcome.out.lbaMid;
        reply.statusFis[kSimFisLbaHigh] = outcome.out.lbaHigh;
        reply.statusFis[kSimFisDevice] = outcome.out.device;
        reply.dataBytes = outcome.dataBytes;
        return reply;
    };
}
