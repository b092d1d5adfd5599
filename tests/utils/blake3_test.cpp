// BLAKE3 against the official test-vector inputs (byte i is i % 251; the official key and
// context), the expected outputs as b3sum 1.2 prints them with -l 72, so that the extended output
// crosses a root block. Lengths cover one block, one chunk, and trees of several levels.

#include "utils/blake3.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/hex.hpp"

namespace korvane {
namespace {

// Exactly 32 characters, the key length; the array has a 33rd element, the terminating zero, which
// must stay out of the key.
constexpr char kBlake3Key[] = "whats the Elvish word for friend";
// The derive column holds for this exact text; changing one character changes each of those
// outputs.
constexpr char kBlake3Context[] = "BLAKE3 2019-12-27 16:29:52 test vectors context";

// One input length with its expected output in the three modes. Each string has 144 hex digits,
// which is 72 bytes: 64 from the first root output block and 8 from the second.
struct Blake3Vector {
    size_t len;
    const char* hash;
    const char* keyed;
    const char* derive;
};

// A block is 64 bytes and a chunk 1024, so 63, 64, 65 and 1023, 1024, 1025 sit on either side of
// an edge. The longer ones shape the tree: 2049 bytes make three chunks, 3073 four, 8193 nine,
// 31744 exactly 31, and 102400 exactly 100. The last test picks the entry of length 2049 by its
// index, 9, so a new row belongs after it or that index has to move.
const Blake3Vector kBlake3Vectors[] = {
        {0,
         "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e00f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5487789e8f660",
         "92b2b75604ed3c761f9d6f62392c8a9227ad0ea3f09573e783f1498a4ed60d26b18171a2f22a4b94822c701f107153dba24918c4bae4d2945c20ece13387627d3b73cbf97b797d5e",
         "2cc39783c223154fea8dfb7c1b1660f2ac2dcbd1c1de8277b0b0dd39b7e50d7d905630c8be290dfcf3e6842f13bddd573c098c3f17361f1f206b8cad9d088aa4a3f746752c6b0ce6"},
        {1,
         "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358ad4d79f97b47c",
         "6d7878dfff2f485635d39013278ae14f1454b8c0a3a2d34bc1ab38228a80c95b6568c0490609413006fbd428eb3fd14e7756d90f73a4725fad147f7bf70fd61c4e0cf7074885e92b",
         "b3e2e340a117a499c6cf2398a19ee0d29cca2bb7404c73063382693bf66cb06c5827b91bf889b6b97c5477f535361caefca0b5d8c4746441c57617111933158950670f9aa8a05d79"},
        {63,
         "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b1197012b1e7d9af4d7cb7bdd1f3bb49a90a9b5dec3ea2bbc6eaebce77f4e470cbf4687093b5352f0",
         "bb1eb5d4afa793c1ebdd9fb08def6c36d10096986ae0cfe148cd101170ce37aea05a63d74a840aecd514f654f080e51ac50fd617d22610d91780fe6b07a26b0847abb38291058c97",
         "b6451e30b953c206e34644c6803724e9d2725e0893039cfc49584f991f451af3b89e8ff572d3da4f4022199b9563b9d70ebb616efff0763e9abec71b550f1371e233319c4c4e74da"},
        {64,
         "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98fc9cc56cb831ffe33ea8e7e1d1df09b26efd2767670066aa82d023b1dfe8ab1b2b7fbb5b97592d46",
         "ba8ced36f327700d213f120b1a207a3b8c04330528586f414d09f2f7d9ccb7e68244c26010afc3f762615bbac552a1ca909e67c83e2fd5478cf46b9e811efccc93f77a21b17a152e",
         "a5c4a7053fa86b64746d4bb688d06ad1f02a18fce9afd3e818fefaa7126bf73e9b9493a9befebe0bf0c9509fb3105cfa0e262cde141aa8e3f2c2f77890bb64a4cca96922a21ead11"},
        {65,
         "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee0e16e0a4749d6811dd1d6d1265c29729b1b75a9ac346cf93f0e1d7296dfcfd4313b3a227faaaaf77",
         "c0a4edefa2d2accb9277c371ac12fcdbb52988a86edc54f0716e1591b4326e72d5e795f46a596b02d3d4bfb43abad1e5d19211152722ec1f20fef2cd413e3c22f2fc5da3d7304127",
         "51fd05c3c1cfbc8ed67d139ad76f5cf8236cd2acd26627a30c104dfd9d3ff8a82b02e8bd36d8498a75ad8c8e9b15eb386970283d6dd42c8ae7911cc592887fdbe26a0a5f0bf821cd"},
        {1023,
         "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a182d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56778957d870eb",
         "c951ecdf03288d0fcc96ee3413563d8a6d3589547f2c2fb36d9786470f1b9d6e890316d2e6d8b8c25b0a5b2180f94fb1a158ef508c3cde45e2966bd796a696d3e13efd86259d7563",
         "74a16c1c3d44368a86e1ca6df64be6a2f64cce8f09220787450722d85725dea59c413264404661e9e4d955409dfe4ad3aa487871bcd454ed12abfe2c2b1eb7757588cf6cb18d2ecc"},
        {1024,
         "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71cf8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f6eeae7883b44",
         "75c46f6f3d9eb4f55ecaaee480db732e6c2105546f1e675003687c31719c7ba4a78bc838c72852d4f49c864acb7adafe2478e824afe51c8919d06168414c265f298a8094b1ad813a",
         "7356cd7720d5b66b6d0697eb3177d9f8d73a4a5c5e968896eb6a6896843027066c23b601d3ddfb391e90d5c8eccdef4ae2a264bce9e612ba15e2bc9d654af1481b2e75dbabe61597"},
        {1025,
         "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332b0ef84b40910",
         "357dc55de0c7e382c900fd6e320acc04146be01db6a8ce7210b7189bd664ea69362396b77fdc0d2634a552970843722066c3c15902ae5097e00ff53f1e116f1cd5352720113a837a",
         "effaa245f065fbf82ac186839a249707c3bddf6d3fdda22d1b95a3c970379bcb5d31013a167509e9066273ab6e2123bc835b408b067d88f96addb550d96b6852dad38e320b9d940f"},
        {2048,
         "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf54764d063f23f6f1e32",
         "879cf1fa2ea0e79126cb1063617a05b6ad9d0b696d0d757cf053439f60a99dd10173b961cd574288194b23ece278c330fbb8585485e74967f31352a8183aa782b2b22f26cdcadb61",
         "7b2945cb4fef70885cc5d78a87bf6f6207dd901ff239201351ffac04e1088a23e2c11a1ebffcea4d80447867b61badb1383d842d4e79645d48dd82ccba290769caa7af8eaa1bd78a"},
        {2049,
         "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae98764ca468962",
         "9f29700902f7c86e514ddc4df1e3049f258b2472b6dd5267f61bf13983b78dd5f9a88abfefdfa1e00b418971f2b39c64ca621e8eb37fceac57fd0c8fc8e117d43b81447be22d5d81",
         "2ea477c5515cc3dd606512ee72bb3e0e758cfae7232826f35fb98ca1bcbdf27316d8e9e79081a80b046b60f6a263616f33ca464bd78d79fa18200d06c7fc9bffd808cc4755277a7d"},
        {3073,
         "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a27ae3b79d68d89da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84f35b639b7fccbb98",
         "68dede9bef00ba89e43f31a6825f4cf433389fedae75c04ee9f0cf16a427c95a96d6da3fe985054d3478865be9a092250839a697bbda74e279e8a9e69f0025e4cfddd6cfb434b1cd",
         "72613c9ec9ff7e40f8f5c173784c532ad852e827dba2bf85b2ab4b76f7079081576288e552647a9d86481c2cae75c2dd4e7c5195fb9ada1ef50e9c5098c249d743929191441301c6"},
        {8193,
         "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2282aa69be089359ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279bea60bb6d2cf7225",
         "954a2a75420c8d6547e3ba5b98d963e6fa6491addc8c023189cc519821b4a1f5f03228648fd983aef045c2fa8290934b0866b615f585149587dda2299039965328835a2b18f1d63b",
         "af1e0346e389b17c23200270a64aa4e1ead98c61695d917de7d5b00491c9b0f12f20a01d6d622edf3de026a4db4e4526225debb93c1237934d71c7340bb5916158cbdafe9ac32254"},
        {16384,
         "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d764c270176e53e97bdffa58d549073f2c660be0e81293767ed4e4929f9ad34bbb39a529334c57c",
         "9e9fc4eb7cf081ea7c47d1807790ed211bfec56aa25bb7037784c13c4b707b0df9e601b101e4cf63a404dfe50f2e1865bb12edc8fca166579ce0c70dba5a5c0fc960ad6f37721834",
         "160e18b5878cd0df1c3af85eb25a0db5344d43a6fbd7a8ef4ed98d0714c3f7e160dc0b1f09caa35f2f417b9ef309dfe5ebd67f4c9507995a531374d099cf8ae317542e885ec6f589"},
        {31744,
         "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c47860cc51f2b0c28a7b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f5e9d7121770d",
         "efa53b389ab67c593dba624d898d0f7353ab99e4ac9d42302ee64cbf9939a4193a7258db2d9cd32a7a3ecfce46144114b15c2fcb68a618a976bd74515d47be08b628be420b5e830f",
         "39772aef80e0ebe60596361e45b061e8f417429d529171b6764468c22928e28e9759adeb797a3fbf771b1bcea30150a020e317982bf0d6e7d14dd9f064bc11025c25f31e81bd78a9"},
        {102400,
         "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e01c59dab908c04c3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6745f0601156c3596",
         "1c35d1a5811083fd7119f5d5d1ba027b4d01c0c6c49fb6ff2cf75393ea5db4a7f9dbdd3e1d81dcbca3ba241bb18760f207710b751846faaeb9dff8262710999a59b2aa1aca298a03",
         "4652cff7a3f385a6103b5c260fc1593e13c778dbe608efb092fe7ee69df6e9c6d83a3e041bc3a48df2879f4a0a3ed40e7c961c73eff740f3117a0504c2dff4786d44fb17f1549eb0"},
};

std::vector<uint8_t> blake3_input(size_t n) {
    std::vector<uint8_t> in(n);
    // Because 251 does not divide the chunk size, neighbouring chunks differ: the second starts
    // with 1024 % 251 = 20, the first with 0. Mixing up two chunks would therefore change the
    // hash. A shorter input is also a prefix of a longer one, which the last test relies on.
    for (size_t i = 0; i < n; ++i) in[i] = static_cast<uint8_t>(i % 251);
    return in;
}

std::string blake3_hex(std::span<const uint8_t> b) { return test::to_hex(b); }

// Fed in pieces of `step` bytes, to cross block and chunk edges at every offset kind.
std::string blake3_run(Blake3 h, const std::vector<uint8_t>& in, size_t step) {
    // With step 63 an input of 65 bytes goes in as 63 and 2. An empty input skips the loop, so the
    // hasher is finalized without an update. `step` must not be 0, or the loop would not advance.
    // The hasher comes in by value, so each run works on its own state.
    for (size_t off = 0; off < in.size(); off += step)
        h.update(std::span(in).subspan(off, std::min(step, in.size() - off)));
    // The size decides how much output is produced; 72 matches the strings in the table.
    std::vector<uint8_t> out(72);
    h.finalize(out);
    return blake3_hex(out);
}

TEST(Blake3, MatchesTheOfficialVectorsInEveryModeAndFeedingPattern) {
    // The fixed extent of 32 leaves the terminating zero out and selects the keyed constructor.
    std::span<const uint8_t, 32> key(reinterpret_cast<const uint8_t*>(kBlake3Key), 32);
    for (const auto& v : kBlake3Vectors) {
        auto in = blake3_input(v.len);
        // Single bytes fill blocks one by one; 63 drifts against the 64-byte block, ending at 63,
        // 126, 189 and so on; 1024 hands over whole chunks; 1 << 20 is more than the longest
        // input, so that one goes in with a single call.
        for (size_t step : {size_t{1}, size_t{63}, size_t{1024}, size_t{1} << 20}) {
            // Byte by byte, the longest input would need 102400 updates per mode. The lengths up
            // to 3073 still run this way and already cover several chunks.
            if (step == 1 && v.len > 4096) continue;
            // Names the failing pair, since the comparisons below look alike for each length and
            // step.
            SCOPED_TRACE(testing::Message() << "len " << v.len << " step " << step);
            // The mode is set by how the hasher is made; feeding and finalizing are the same for
            // the three.
            EXPECT_EQ(blake3_run(Blake3(), in, step), v.hash);
            EXPECT_EQ(blake3_run(Blake3(key), in, step), v.keyed);
            EXPECT_EQ(blake3_run(Blake3::derive_key(kBlake3Context), in, step), v.derive);
        }
        std::vector<uint8_t> out(72);
        // The one-shot function takes the input whole, so it is checked once per length, outside
        // the loop over steps, and must agree with the incremental hasher above.
        blake3_derive_key(kBlake3Context, in, out);
        EXPECT_EQ(blake3_hex(out), v.derive);
    }
}

TEST(Blake3, ShortOutputIsAPrefixAndFinalizeLeavesTheHasherUsable) {
    auto in = blake3_input(2049);
    Blake3 h;
    // 1000 bytes stop inside the first chunk and inside a block: 15 blocks make 960, and 40 bytes
    // remain buffered. The early finalize thus meets a partly filled block.
    h.update(std::span(in).first(1000));
    std::vector<uint8_t> early(32);
    h.finalize(early);
    // The table has no entry of length 1000, so a fresh hasher fed in one piece is the reference.
    // Its 72-byte output is cut to 64 digits, the 32 bytes asked for, which also checks that a
    // short output is the start of a long one.
    EXPECT_EQ(blake3_hex(early), blake3_run(Blake3(), blake3_input(1000), 1000).substr(0, 64));
    // The other 1049 bytes complete the first chunk and run into a third. Had the finalize above
    // changed the buffered block or the counters, the result below would differ.
    h.update(std::span(in).subspan(1000));
    // 16 bytes is less than the usual 32-byte hash and only a quarter of an output block.
    std::vector<uint8_t> out(16);
    h.finalize(out);
    // Stops the test if the table was reordered, before the output is compared with the wrong
    // entry.
    ASSERT_EQ(kBlake3Vectors[9].len, 2049u);
    // 16 bytes are 32 hex digits.
    EXPECT_EQ(blake3_hex(out), std::string(kBlake3Vectors[9].hash).substr(0, 32));
}

}  // namespace
}  // namespace korvane
