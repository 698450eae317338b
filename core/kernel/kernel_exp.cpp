// kernel_exp: exp(-a) of the Gaussian kernel, through 2^t with t = -a * log2(e),
// computed exactly as defined in kernel_exp.h.
//
// Structure, as in correctly rounded libraries:
//   1. t = round53(-a * L) exactly in integer arithmetic (53 x 64 bits);
//   2. r and f = t - r exactly from the significand of t;
//   3. fast path: |2^f - 1| to about 124 bits in 128-bit fixed point, with a
//      proven error bound, and one rounding test: is the approximation's
//      error interval clear of the midpoint between two 64-bit numbers?
//   4. cold exact path when the test cannot decide (Ziv): 256, 512, 1024 and
//      2048 bits;
//   5. q = round53(1 + E) and K = q * 2^r, both exactly in integers.
// The result is computed from integers alone, so it depends on neither the
// compiler, the FPU nor its rounding mode.
//
// The 128-bit integers are the compiler's unsigned __int128 where it has
// one, and otherwise (MSVC) the two-word type of wide_uint.h, which gives
// the same bits.  KT_KERNEL_EXP_PORTABLE_WIDE chooses the two-word type
// everywhere: tests/core/kernel/wide_uint_test.cpp compiles this file again with
// it, and with KT_KERNEL_EXP_VARIANT, the namespace that keeps that copy's
// entry points apart from the library's.
#include "core/kernel/kernel_exp.h"

#include <bit>
#include <cstdint>
#include <limits>

#if !defined(__SIZEOF_INT128__) || defined(KT_KERNEL_EXP_PORTABLE_WIDE)
#include "core/kernel/wide_uint.h"
#endif

namespace kt {
namespace {

#if defined(__SIZEOF_INT128__) && !defined(KT_KERNEL_EXP_PORTABLE_WIDE)
__extension__ typedef unsigned __int128 u128;  // GCC and clang
#else
using u128 = wide::U128;
#endif
using u64 = std::uint64_t;

constexpr u128 mk(u64 hi, u64 lo) { return (static_cast<u128>(hi) << 64) | lo; }
constexpr u64 hi64(u128 x) { return static_cast<u64>(x >> 64); }
constexpr u64 lo64(u128 x) { return static_cast<u64>(x); }
constexpr u128 bit(int k) { return static_cast<u128>(1) << k; }
constexpr u64 kHalf64 = 0x8000000000000000U;  // 2^63

// log2(e) to 64 bits, rounded to nearest: L = LOG2E * 2^-63.
constexpr u64 kLog2e = 0xB8AA3B295C17F0BCU;
// ln 2 * 2^128 rounded to nearest (error <= 1/2 unit).
constexpr u128 kLn2 = mk(0xB17217F7D1CF79ABU, 0xC9E3B39803F2F6AFU);

// 2^(j/256) * 2^127 rounded to nearest (error <= 1/2 unit), j = -128 .. 128.
constexpr u64 kExp2Table[257][2] = {
    {0x5A827999FCEF3242U, 0x2CBEC4D9BAA55F50U},  // j = -128
    {0x5AC14BE9D45CF868U, 0xE3D4B26A7438CB5EU},  // j = -127
    {0x5B0049D42F6AFBB5U, 0xDAA66003D3CCFF7BU},  // j = -126
    {0x5B3F737751D915C7U, 0xAA9B6F17308F3BFAU},  // j = -125
    {0x5B7EC8F19468BBC8U, 0x838B2F86EEAA0D2DU},  // j = -124
    {0x5BBE4A6164EB92F4U, 0x68B61E5374DE5725U},  // j = -123
    {0x5BFDF7E546520F3EU, 0x1F86D3CF884EFFE7U},  // j = -122
    {0x5C3DD19BD0BA1C19U, 0xD644D45AA65EC4C7U},  // j = -121
    {0x5C7DD7A3B17DCF74U, 0x8DC3CBBC2B35B2D1U},  // j = -120
    {0x5CBE0A1BAB4226DFU, 0x55FD329D38DCEE41U},  // j = -119
    {0x5CFE69229605CEF5U, 0x726939A2AC460AB9U},  // j = -118
    {0x5D3EF4D75F2FF504U, 0x7FD618A6E1C6D081U},  // j = -117
    {0x5D7FAD59099F22FDU, 0xBA6A8CE922C9C1C6U},  // j = -116
    {0x5DC092C6ADB825B7U, 0x877169147F7F8519U},  // j = -115
    {0x5E01A53F7974FD86U, 0x6B80A02162CAECAFU},  // j = -114
    {0x5E42E4E2B073D934U, 0x9A862AADD3DEF4EFU},  // j = -113
    {0x5E8451CFAC061B5FU, 0x54408FDB3687D7BDU},  // j = -112
    {0x5EC5EC25DB3F6A41U, 0x44A7B972377D9F91U},  // j = -111
    {0x5F07B404C304C9F1U, 0x24CD1164DD58ACB7U},  // j = -110
    {0x5F49A98BFE1BC11BU, 0xDDBFB72B8B398968U},  // j = -109
    {0x5F8BCCDB3D398841U, 0x740AE855E5F85C28U},  // j = -108
    {0x5FCE1E124712437CU, 0x07718367729233E1U},  // j = -107
    {0x60109D50F86846D8U, 0x3799D9268D53A9C2U},  // j = -106
    {0x60534AB7441B6546U, 0x4370D151D4D71A53U},  // j = -105
    {0x6096266533384A2BU, 0x3E22BEACD28043DBU},  // j = -104
    {0x60D9307AE507DD99U, 0xB9A31DF2BD53CA20U},  // j = -103
    {0x611C69188F1EB339U, 0x4BDAE5F190254DC4U},  // j = -102
    {0x615FD05E7D6C83E4U, 0x58B7074DE9306964U},  // j = -101
    {0x61A3666D124BB203U, 0x907642B0945C1D21U},  // j = -100
    {0x61E72B64C690D8AEU, 0x96BE96DA3DE68698U},  // j = -99
    {0x622B1F66299A6599U, 0x4C2F37CB53A7584AU},  // j = -98
    {0x626F4291E1603DD5U, 0x3954475202A8009CU},  // j = -97
    {0x62B39508AA836D6EU, 0x9F156864B26ECF9CU},  // j = -96
    {0x62F816EB585DE1ECU, 0xB5EFC43446E793BCU},  // j = -95
    {0x633CC85AD5122FBCU, 0xAA8734587157612AU},  // j = -94
    {0x6381A978219B628EU, 0xEB590364D1A47459U},  // j = -93
    {0x63C6BA6455DCD8AEU, 0x609D171CBB6013BFU},  // j = -92
    {0x640BFB40A0B22959U, 0x2CA85FE3FD266ABBU},  // j = -91
    {0x64516C2E47FF1622U, 0x986D1A7DADC38071U},  // j = -90
    {0x64970D4EA8BF8765U, 0xD502CE312404BF6DU},  // j = -89
    {0x64DCDEC3371793D1U, 0x4070FC950288B4BFU},  // j = -88
    {0x6522E0AD7E639311U, 0xE14C341693356B30U},  // j = -87
    {0x6569132F21483BA6U, 0xD20DA5683F1BDF1FU},  // j = -86
    {0x65AF7669D9C2CBE4U, 0x5A6980E6376A7121U},  // j = -85
    {0x65F60A7F79393E2EU, 0x7A483E47A2F5FB6EU},  // j = -84
    {0x663CCF91E88A8872U, 0xAF6A8931E3B20D14U},  // j = -83
    {0x6683C5C3281EE6E8U, 0xC426E3119CDEFAC6U},  // j = -82
    {0x66CAED354FF83222U, 0x7B1B2092AE81F67EU},  // j = -81
    {0x6712460A8FC24071U, 0xF11AC1C7CAF96377U},  // j = -80
    {0x6759D0652EE352AEU, 0x9415C227DCCEAE64U},  // j = -79
    {0x67A18C678C8C8C60U, 0x9329E39931B8043EU},  // j = -78
    {0x67E97A341FCA775AU, 0xB18AA87029929E1DU},  // j = -77
    {0x683199ED779592CAU, 0x6B6A2E32ACD26A81U},  // j = -76
    {0x6879EBB63AE2EDC6U, 0x618EE8BE70E6DFCCU},  // j = -75
    {0x68C26FB128B4CD63U, 0x05C7DDC36AB551FFU},  // j = -74
    {0x690B2601182B5E55U, 0x87FA7604EDF8A458U},  // j = -73
    {0x69540EC8F895722DU, 0x0912472BE1EF2014U},  // j = -72
    {0x699D2A2BD181482AU, 0x1EAC60CE06CC6E1AU},  // j = -71
    {0x69E6784CC2CD61BCU, 0xB7ECAC563C6A61E6U},  // j = -70
    {0x6A2FF94F04B962B0U, 0x7984D45EA57407C3U},  // j = -69
    {0x6A79AD55E7F6FD0FU, 0xAC90EF7FD313162DU},  // j = -68
    {0x6AC39484D5BAE8C4U, 0xE18ED74A2A2650BCU},  // j = -67
    {0x6B0DAEFF4FCDE703U, 0x6E59A8C4997F1CF9U},  // j = -66
    {0x6B57FCE8F09DD17EU, 0xF3BB6B1B8E4B396BU},  // j = -65
    {0x6BA27E656B4EB57AU, 0x1CD345DCC8169FEFU},  // j = -64
    {0x6BED33988BCBFAB4U, 0xD03F0CEA133494B5U},  // j = -63
    {0x6C381CA636D99642U, 0x10AB37F1BDB28397U},  // j = -62
    {0x6C8339B26A25494DU, 0xD024A0756CB9DF09U},  // j = -61
    {0x6CCE8AE13C57EBDAU, 0xFF439EF651F095D6U},  // j = -60
    {0x6D1A1056DD26C382U, 0x270858820DBF60D6U},  // j = -59
    {0x6D65CA379564E638U, 0xE204445921CF1C5CU},  // j = -58
    {0x6DB1B8A7C714A92AU, 0x8F352883F6E2F43EU},  // j = -57
    {0x6DFDDBCBED791BAAU, 0x9EC206AD4F14D532U},  // j = -56
    {0x6E4A33C89D278E48U, 0xDE9AB349A3A2A224U},  // j = -55
    {0x6E96C0C284192610U, 0x32CF1ABD6D1FCA5DU},  // j = -54
    {0x6EE382DE69BC7BF8U, 0x2B4B8DA5A77EB726U},  // j = -53
    {0x6F307A412F074891U, 0xEE83D16CF423342DU},  // j = -52
    {0x6F7DA70FCE881BF8U, 0xF67727C5692B64D5U},  // j = -51
    {0x6FCB096F5C782210U, 0x235C094638D127E8U},  // j = -50
    {0x7018A18506CCF313U, 0xAD2AF021AE5E902AU},  // j = -49
    {0x70666F76154A7088U, 0x832C4A8246E999E5U},  // j = -48
    {0x70B47367E994AE91U, 0xAE9E8375A28EA50FU},  // j = -47
    {0x7102AD7FFF41E9B4U, 0x537E083C60A294DAU},  // j = -46
    {0x71511DE3EBEC8912U, 0xF072493B5AF2EC6AU},  // j = -45
    {0x719FC4B95F452D28U, 0x84DFF483CACC0776U},  // j = -44
    {0x71EEA2262324CB0CU, 0x4A220ED55536DC68U},  // j = -43
    {0x723DB6501B9ED446U, 0xB2F122017110B76DU},  // j = -42
    {0x728D015D47136B40U, 0x6A097797B8581452U},  // j = -41
    {0x72DC8373BE41A454U, 0x0F2F47A5276DD876U},  // j = -40
    {0x732C3CB9B459D38BU, 0x77C1E7FDBDB5E042U},  // j = -39
    {0x737C2D55770FE711U, 0x3E2563EB146F9458U},  // j = -38
    {0x73CC556D6EADCE5FU, 0x716479200A8E8BC0U},  // j = -37
    {0x741CB5281E25EE34U, 0x3C8BC868563863EFU},  // j = -36
    {0x746D4CAC2325A155U, 0x636219A36ED9A4C6U},  // j = -35
    {0x74BE1C203627C62BU, 0x7848E627A88096D3U},  // j = -34
    {0x750F23AB2A87593DU, 0xB53BF5A16145082FU},  // j = -33
    {0x75606373EE921C97U, 0x6816BAD9B8372A7DU},  // j = -32
    {0x75B1DBA18B9B4C1FU, 0xE87A4A8165A01B17U},  // j = -31
    {0x76038C5B260E5EEEU, 0x13E74122017E12FBU},  // j = -30
    {0x765575C7FD81D5A0U, 0x52DBB9AF6BE4C371U},  // j = -29
    {0x76A7980F6CCA15C2U, 0x300696DB5325FD89U},  // j = -28
    {0x76F9F358EA0C5248U, 0x90E6D94741BBDF1CU},  // j = -27
    {0x774C87CC06D1812DU, 0xA5778F018C28E4C8U},  // j = -26
    {0x779F559070195E35U, 0xAAD7186457129F40U},  // j = -25
    {0x77F25CCDEE6D7AE5U, 0xA32B0E7B4A46DC89U},  // j = -24
    {0x78459DAC65F45BB5U, 0x2B590A8E02F13863U},  // j = -23
    {0x78991853D684A284U, 0x9D87E85EB69919FAU},  // j = -22
    {0x78ECCCEC5BB84660U, 0xB5BCE02397562E1BU},  // j = -21
    {0x7940BB9E2CFFD89CU, 0xF44C054E647A3D26U},  // j = -20
    {0x7994E4919DB5D74EU, 0x003C56EA46591BE0U},  // j = -19
    {0x79E947EF1D320D2DU, 0x522CA0C8DE19D62AU},  // j = -18
    {0x7A3DE5DF36DCFEEFU, 0x76B7F4FAB4F260D6U},  // j = -17
    {0x7A92BE8A92436616U, 0x3DCE863D76CC07E2U},  // j = -16
    {0x7AE7D219F329B948U, 0x32F2293E4F19BC0FU},  // j = -15
    {0x7B3D20B6399FC236U, 0xC0C4BEE5273BD188U},  // j = -14
    {0x7B92AA886214411CU, 0x68DA487568D131C9U},  // j = -13
    {0x7BE86FB985689DDCU, 0x7F486A4B6B07DB75U},  // j = -12
    {0x7C3E7072D904A6CDU, 0xDFF9AE7E2BAB01FCU},  // j = -11
    {0x7C94ACDDAEEA5D3AU, 0x1A5BF0D8E43531ABU},  // j = -10
    {0x7CEB252375C9CF9AU, 0x9697049F20885028U},  // j = -9
    {0x7D41D96DB915019DU, 0x3E12DD8A18AEBFE6U},  // j = -8
    {0x7D98C9E62113E1FAU, 0x37B3539343E2E4D5U},  // j = -7
    {0x7DEFF6B672F84E24U, 0x4ED2FF9CAF657174U},  // j = -6
    {0x7E47600890F223DDU, 0xA2AEB10C12ED3B67U},  // j = -5
    {0x7E9F06067A4360BAU, 0x429F9D2C98F07702U},  // j = -4
    {0x7EF6E8DA4B544F9AU, 0x6233ABD9C529B0CDU},  // j = -3
    {0x7F4F08AE3DC7C425U, 0xD6E92CCAF3CE9785U},  // j = -2
    {0x7FA765ACA88F6452U, 0x980DD10BF78C6EBEU},  // j = -1
    {0x8000000000000000U, 0x0000000000000000U},  // j = 0
    {0x8058D7D2D5E5F6B0U, 0x94D589F608EE4AA2U},  // j = 1
    {0x80B1ED4FD999AB6CU, 0x25335719B6E6FD20U},  // j = 2
    {0x810B40A1D81406D4U, 0x0CEF03AB14A66550U},  // j = 3
    {0x8164D1F3BC030773U, 0x7BE56527BD14DEF5U},  // j = 4
    {0x81BEA1708DDE6055U, 0xA047BAB784691314U},  // j = 5
    {0x8218AF4373FC25EBU, 0x9C7CD106D23F3768U},  // j = 6
    {0x8272FB97B2A5894CU, 0x3793AA0D08C818FBU},  // j = 7
    {0x82CD8698AC2BA1D7U, 0x3E2A475B46520BFFU},  // j = 8
    {0x83285071E0FC4546U, 0x90950CC78D29F057U},  // j = 9
    {0x8383594EEFB6EE36U, 0xE201D4EC3D93F684U},  // j = 10
    {0x83DEA15B9541B132U, 0x334544586FFE6D47U},  // j = 11
    {0x843A28C3ACDE4046U, 0x1AF92ECA13FD1582U},  // j = 12
    {0x8495EFB3303EFD2FU, 0xF38FFEB805E1418AU},  // j = 13
    {0x84F1F656379C1A29U, 0x0F03062C26B5BA5DU},  // j = 14
    {0x854E3CD8F9C8C95DU, 0x16C873D1D378C1CAU},  // j = 15
    {0x85AAC367CC487B14U, 0xC5C95B8C2154C1B2U},  // j = 16
    {0x86078A2F23642A9FU, 0x3120DA439DE139D7U},  // j = 17
    {0x8664915B923FBA03U, 0xDB82DC49EE2F4556U},  // j = 18
    {0x86C1D919CAEF5C87U, 0xD6437819D2BD2D28U},  // j = 19
    {0x871F61969E8D1010U, 0x3A1727C57B52A956U},  // j = 20
    {0x877D2AFEFD4E256CU, 0x48C8757FBC915A95U},  // j = 21
    {0x87DB357FF698D791U, 0x9048EEC50A1328A7U},  // j = 22
    {0x88398146B919F1D4U, 0x6EB1692FDD53EAE0U},  // j = 23
    {0x88980E8092DA8527U, 0x5DF8D76C98C67563U},  // j = 24
    {0x88F6DD5AF155AC6BU, 0x75611F8091C09A2AU},  // j = 25
    {0x8955EE03618E5FDCU, 0x95D69926B4717B94U},  // j = 26
    {0x89B540A7902557A3U, 0xBDC116DC8C41C9A5U},  // j = 27
    {0x8A14D575496EFD9AU, 0x080CA1D92C3680C2U},  // j = 28
    {0x8A74AC9A79896E46U, 0xE17C640BB54A0880U},  // j = 29
    {0x8AD4C6452C728924U, 0x06AB9EEAB09DFC95U},  // j = 30
    {0x8B3522A38E1E1031U, 0xE47705D43464E763U},  // j = 31
    {0x8B95C1E3EA8BD6E6U, 0xFBE4628758A53C90U},  // j = 32
    {0x8BF6A434ADDE0084U, 0xF1FF1562D3210F95U},  // j = 33
    {0x8C57C9C4646F4DDDU, 0xFB85CD1E1282E4BEU},  // j = 34
    {0x8CB932C1BAE97A95U, 0x5BB0BE2FC1058A5AU},  // j = 35
    {0x8D1ADF5B7E5BA9E5U, 0xB4C7B4968E41AD36U},  // j = 36
    {0x8D7CCFC09C50E2F7U, 0xF0B496D24FFD47A7U},  // j = 37
    {0x8DDF042022E69CD5U, 0x8F395A213F1AFCD6U},  // j = 38
    {0x8E417CA940E35A01U, 0x2EF0021F191CF149U},  // j = 39
    {0x8EA4398B45CD53C0U, 0x2DC0144C8783D4C6U},  // j = 40
    {0x8F073AF5A2013520U, 0x44FEEE692437DD30U},  // j = 41
    {0x8F6A8117E6C8E5C4U, 0x0CFFB0890E8F2827U},  // j = 42
    {0x8FCE0C21C6726481U, 0x5B6BED0A147A1E4AU},  // j = 43
    {0x9031DC431466B1DCU, 0x775814A8494E87E2U},  // j = 44
    {0x9095F1ABC540CA6BU, 0x25A59F95591D3369U},  // j = 45
    {0x90FA4C8BEEE4B12AU, 0x97E9494A5EDA5B0FU},  // j = 46
    {0x915EED13C89689D3U, 0x4FB5577D69EC8F1CU},  // j = 47
    {0x91C3D373AB11C336U, 0x0FD6D8E0AE5AC9D8U},  // j = 48
    {0x9228FFDC10A051ACU, 0xFCC911CA996308C7U},  // j = 49
    {0x928E727D9531F9ACU, 0x155BEF4F4A408D4EU},  // j = 50
    {0x92F42B88F673AA7CU, 0x34495863658ADD37U},  // j = 51
    {0x935A2B2F13E6E92BU, 0xD339940E9D924EE7U},  // j = 52
    {0x93C071A0EEF94BC0U, 0xCF80BF3CED7215A4U},  // j = 53
    {0x9426FF0FAB1C04B6U, 0x78AE781E504B3FEDU},  // j = 54
    {0x948DD3AC8DDB7ED3U, 0x38DD7BFE34302F47U},  // j = 55
    {0x94F4EFA8FEF70961U, 0x2E8AFAD12551DE54U},  // j = 56
    {0x955C5336887894D5U, 0x179CDD2DEB188865U},  // j = 57
    {0x95C3FE86D6CC7FEEU, 0xF52329C7E55C4221U},  // j = 58
    {0x962BF1CBB8D9755FU, 0xD74B2295DB70EDD2U},  // j = 59
    {0x96942D3720185A00U, 0x48EA9B683A9C22C5U},  // j = 60
    {0x96FCB0FB20AC4BA2U, 0xD9FF779C3306AB72U},  // j = 61
    {0x97657D49F17AB08EU, 0x507A2EA91C19D7B1U},  // j = 62
    {0x97CE9255EC4357ABU, 0x0EAAB35095B52861U},  // j = 63
    {0x9837F0518DB8A96FU, 0x46AD23182E42F6F6U},  // j = 64
    {0x98A1976F7597E995U, 0x9A3F3F3FCD09B8C5U},  // j = 65
    {0x990B87E266C189A9U, 0xCE78E18047C36EF2U},  // j = 66
    {0x9975C1DD47518C77U, 0x42F869619CF2439CU},  // j = 67
    {0x99E0459320B7FA64U, 0xE43086CB34B5FCAFU},  // j = 68
    {0x9A4B13371FD166CAU, 0x58A6CF77E5BEB8A5U},  // j = 69
    {0x9AB62AFC94FF864AU, 0x311A3B1B9D79C6B7U},  // j = 70
    {0x9B218D16F441D63CU, 0xEBB5F9347A27E2ECU},  // j = 71
    {0x9B8D39B9D54E5538U, 0xA2A817A2A3CC3F1FU},  // j = 72
    {0x9BF93118F3AA4CC1U, 0x46AC2629B8815747U},  // j = 73
    {0x9C6573682EC32C2DU, 0x4E586CDF686429DFU},  // j = 74
    {0x9CD200DB8A0774CAU, 0xCB406E3AD9773804U},  // j = 75
    {0x9D3ED9A72CFFB750U, 0xDE494CF050E99B0BU},  // j = 76
    {0x9DABFDFF6367A2A9U, 0x8CDC4DFFE30EB47CU},  // j = 77
    {0x9E196E189D472420U, 0x00F9145AC79BBAF0U},  // j = 78
    {0x9E872A276F0B98FFU, 0x46846142638811BAU},  // j = 79
    {0x9EF5326091A111ADU, 0xA0911F09EBB9FDD1U},  // j = 80
    {0x9F6386F8E28BA650U, 0x99C84736435E6432U},  // j = 81
    {0x9FD228256400DD05U, 0xFB80D520C197DC61U},  // j = 82
    {0xA041161B3D0121BDU, 0xDF8B6F4D0484A2C7U},  // j = 83
    {0xA0B0510FB9714FC2U, 0x192DC79EDB0FD9A9U},  // j = 84
    {0xA11FD9384A344CF7U, 0x3A47E99D64571A93U},  // j = 85
    {0xA18FAECA8544B6E3U, 0x8221CA08667640F1U},  // j = 86
    {0xA1FFD1FC25CEA188U, 0x0BE9704C0029ADA6U},  // j = 87
    {0xA27043030C496818U, 0x9B7A04EF80CFDEA8U},  // j = 88
    {0xA2E102153E918F9EU, 0x6F99F41381C73D2EU},  // j = 89
    {0xA3520F68E802BB92U, 0x897A2C914ECBEFA0U},  // j = 90
    {0xA3C36B345991B47BU, 0xE1E25775199C692AU},  // j = 91
    {0xA43515AE09E6809EU, 0x0D1DB4831781E1EFU},  // j = 92
    {0xA4A70F0C95768EC4U, 0xD76A1B661607D701U},  // j = 93
    {0xA5195786BE9EF339U, 0x6C5E7A37CAC3230FU},  // j = 94
    {0xA58BEF536DBEB6EDU, 0xA4780D7681030488U},  // j = 95
    {0xA5FED6A9B15138EAU, 0x1CBD7F621710701BU},  // j = 96
    {0xA6720DC0BE08A20BU, 0xC52D2157AB991A23U},  // j = 97
    {0xA6E594CFEEE86B1DU, 0x9B778D4F06624259U},  // j = 98
    {0xA7596C0EC55FF55BU, 0x505A3450B5B8623CU},  // j = 99
    {0xA7CD93B4E9653569U, 0x9EC5B4D5039F72AFU},  // j = 100
    {0xA8420BFA298F70D1U, 0x24DA4DBA32F60BD9U},  // j = 101
    {0xA8B6D5167B320E08U, 0x97A96426C110C874U},  // j = 102
    {0xA92BEF41FA77771BU, 0x3395E0808475ED17U},  // j = 103
    {0xA9A15AB4EA7C0EF8U, 0x541E24EC3531FA73U},  // j = 104
    {0xAA1717A7B5693979U, 0x26D192D5F7DDDB31U},  // j = 105
    {0xAA8D2652EC907629U, 0x76310121A6533932U},  // j = 106
    {0xAB0386EF48868DE0U, 0x923D2E22820C8895U},  // j = 107
    {0xAB7A39B5A93ED337U, 0x658023B2759E0079U},  // j = 108
    {0xABF13EDF162675E8U, 0xCE6EB508C771633BU},  // j = 109
    {0xAC6896A4BE3FE929U, 0x5E15B9A1DE79764AU},  // j = 110
    {0xACE0413FF83E5D03U, 0xA62373033E27431EU},  // j = 111
    {0xAD583EEA42A14AC6U, 0x4980A8C8F59A2EC4U},  // j = 112
    {0xADD08FDD43D01491U, 0x0BD67B983CCA3B70U},  // j = 113
    {0xAE493452CA35B80EU, 0x258DC0B4C35101ECU},  // j = 114
    {0xAEC22C84CC5C9465U, 0x2B0AE97537A936E8U},  // j = 115
    {0xAF3B78AD690A4374U, 0xDF26101CCBB35033U},  // j = 116
    {0xAFB51906E75B8661U, 0x5221C32306E4386AU},  // j = 117
    {0xB02F0DCBB6E04583U, 0xB7AC9524371D9A75U},  // j = 118
    {0xB0A957366FB7A3C9U, 0x67C9570984DEA5C3U},  // j = 119
    {0xB123F581D2AC258FU, 0x87D037E96D215D8EU},  // j = 120
    {0xB19EE8E8C94FEB08U, 0xE217D72C9CAB9711U},  // j = 121
    {0xB21A31A66618FE3BU, 0x7C38A6276CD27208U},  // j = 122
    {0xB295CFF5E47DB4A3U, 0x8546CB183EE9FED3U},  // j = 123
    {0xB311C412A9112489U, 0x3ECF14DC798A519CU},  // j = 124
    {0xB38E0E38419FAE17U, 0x8CDA7939ECC7D67AU},  // j = 125
    {0xB40AAEA2654B9840U, 0xE2B913DCF9938360U},  // j = 126
    {0xB487A58CF4A9C180U, 0x4BD9AEB445C9C1C5U},  // j = 127
    {0xB504F333F9DE6484U, 0x597D89B3754ABE9FU},  // j = 128
};

// Reciprocal factorials rounded to nearest (error <= 1/2 unit): 2^128 / k!
// for the 128-bit steps, 2^76 / k! and 2^79 / k! for the 64-bit ones.
constexpr u128 kInvFact3 = mk(0x2AAAAAAAAAAAAAAAU, 0xAAAAAAAAAAAAAAABU);
constexpr u128 kInvFact4 = mk(0x0AAAAAAAAAAAAAAAU, 0xAAAAAAAAAAAAAAABU);
constexpr u128 kInvFact5 = mk(0x0222222222222222U, 0x2222222222222222U);
constexpr u128 kInvFact6 = mk(0x005B05B05B05B05BU, 0x05B05B05B05B05B0U);
constexpr u64 kInvFact7At76 = 0xD00D00D00D00D00DU;
constexpr u64 kInvFact9At76 = 0x02E3BC74AAD8E672U;
constexpr u64 kInvFact11At76 = 0x0006B99159FD5139U;
constexpr u64 kInvFact8At79 = 0xD00D00D00D00D00DU;
constexpr u64 kInvFact10At79 = 0x024FC9F6EF13EB8EU;

// ln 2 * 2^2048 rounded down, least significant word first.  The exact path
// uses its top N words, floor(ln 2 * 2^(64 N)), error < 1 unit.
constexpr int kMaxLimbs = 32;
constexpr u64 kLn2Limbs[kMaxLimbs] = {
    0x5F50B5185064C18BU, 0x078F735D1B2DB31BU, 0xAE313CDB6C606CB1U, 0x955D5179B1E17B9DU,
    0x0C480A5417350D2CU, 0x074DB6015CFE7AA3U, 0x6A9C7F8A5E148E82U, 0x25669B333564A337U,
    0x4C1A1E0BD1D6095DU, 0xCCCC4E659393514CU, 0xC943E732B479CD33U, 0x17460775DB8990E5U,
    0x7D2E23DE1400B396U, 0xEE569D6DFC1EFA15U, 0x610D30F88FE551A2U, 0x07F4CA11FB5BFB90U,
    0xDA2D97C50F3FD5C6U, 0x655FA1872F20E3A2U, 0xF5DFA6BD38303248U, 0x72CE87B19D6548CAU,
    0x256FA0EC7657F74BU, 0xB9EA9BC3B136603BU, 0x1ACBDA11317C387EU, 0x3E96CA16224AE8C5U,
    0x27573B291169B825U, 0xED2EAE35C1382144U, 0x559552FB4AFA1B10U, 0xE7B876206DEBAC98U,
    0x8A0D175B8BAAFA2BU, 0x40F343267298B62DU, 0xC9E3B39803F2F6AFU, 0xB17217F7D1CF79ABU,
};

// ---------------------------------------------------------------------------
// Integer primitives.  Every one rounds down, exactly.

// floor(a * b / 2^128): the four partial products with their carries
// (each sum fits: (2^64 - 1)^2 + 2 (2^64 - 1) < 2^128).
inline u128 mulhi(u128 a, u128 b) {
  const u128 p00 = static_cast<u128>(lo64(a)) * lo64(b);
  const u128 p01 = static_cast<u128>(lo64(a)) * hi64(b) + hi64(p00);
  const u128 p10 = static_cast<u128>(hi64(a)) * lo64(b) + lo64(p01);
  return static_cast<u128>(hi64(a)) * hi64(b) + hi64(p01) + hi64(p10);
}

// floor(a^2 / 2^128), the same way.
inline u128 sqrhi(u128 a) {
  const u128 p00 = static_cast<u128>(lo64(a)) * lo64(a);
  const u128 p01 = static_cast<u128>(lo64(a)) * hi64(a);
  const u128 s01 = p01 + hi64(p00);
  const u128 s10 = p01 + lo64(s01);
  return static_cast<u128>(hi64(a)) * hi64(a) + hi64(s01) + hi64(s10);
}

// floor(a * b / 2^64), the product being below 2^192.
inline u128 mulhi_64(u128 a, u64 b) {
  return static_cast<u128>(hi64(a)) * b + ((static_cast<u128>(lo64(a)) * b) >> 64);
}

// floor(a * b / 2^83) for a 64-bit result.
inline u64 mul_shr83(u64 a, u64 b) { return hi64(static_cast<u128>(a) * b) >> 19; }

// Leading zeros of x != 0.
inline int clz128(u128 x) {
  return hi64(x) != 0 ? std::countl_zero(hi64(x)) : 64 + std::countl_zero(lo64(x));
}

// x / 2^k (1 <= k <= 63) rounded to the nearest integer, ties to even.
inline u64 round_shift(u64 x, int k) {
  const u64 q = x >> k;
  const u64 rem = x - (q << k);
  const u64 half = static_cast<u64>(1) << (k - 1);
  return q + ((rem > half || (rem == half && (q & 1) != 0)) ? 1 : 0);
}

// The double m * 2^e for 2^52 <= m < 2^53, rounded once (nearest, ties to
// even) into the double range: subnormal, 0 or infinity.
inline double make_double(u64 m, int e) {
  const int biased = e + 1075;  // exponent field of m * 2^e
  u64 bits;
  if (biased >= 2047) {
    bits = 0x7FF0000000000000U;
  } else if (biased >= 1) [[likely]] {
    bits = (static_cast<u64>(biased) << 52) | (m & 0x000FFFFFFFFFFFFFU);
  } else {
    // Subnormal: the value in units of 2^-1074 is m / 2^k, k = 1 - biased.
    // From k = 54 on it is below 1/2 and rounds to 0.  A carry out of the
    // fraction lands in the exponent field and gives the smallest normal.
    const int k = 1 - biased;
    bits = k >= 54 ? 0 : round_shift(m, k);
  }
  return std::bit_cast<double>(bits);
}

// ---------------------------------------------------------------------------
// Fast path: |2^f - 1| to about 124 bits.
//
// With F = |f| * 2^127 (exact: 2^-54 <= |f| <= 1/2 and f has at most 64
// significant bits, so its last bit is >= 2^-117):
//   f = j/256 + g, j = round(256 f), |g| <= 1/512,
//   2^f - 1 = (T_j - 1) + T_j * expm1(y),  y = g ln 2,  |y| <= 2^-9.53.
// g's bits lie within those of f, so g too has at most 64 significant bits.
// expm1(y) = y * P(y) with, for u = y^2 <= 2^-19.06,
//   P(y) = sinh|y|/|y| + sign(y) (cosh|y| - 1)/|y|
//        = [1 + u/3! + u^2/5! + ...] + sign(y) |y| [1/2! + u/4! + u^2/6! + ...],
// every term nonnegative, so the series run in unsigned fixed point.
// For j = 0 the result is y P(y) with a relative error bound; for j != 0,
// |2^f - 1| >= 1 - 2^(-1/512) > 2^-9.53 and an absolute bound suffices.
// Errors below are in units of the last place of the quantity named.

struct Wide {
  u128 sig;  // |E| ~ sig * 2^exp, 2^127 <= sig < 2^128
  int exp;
  u64 err;  // |sig - |E| * 2^-exp| <= err
};

// |2^g - 1| for |g| = g64 * 2^(-63 - lz) (G = |g| 2^127, a multiple of 2^10
// at most 2^118, has 9 <= lz <= 117 leading zeros and g64 = G << lz >> 64
// holds all its bits), g < 0 iff gneg:
//   |2^g - 1| = M * 2^(-126 - lz) * (1 + eps),  |eps| < 3.8 * 2^-126 < 2^-124,
// with 2^125 <= M < 2^127.
inline u128 expm1_small(u64 g64, bool gneg, int lz) {
  // Y = floor(g64 LN2 / 2^64): |y| = Y 2^(-127 - lz) with |Y - g64 2^64 ln2|
  // < 1/2 + 1 against Y >= 2^126.47, a relative error < 2^-125.88.
  const u128 Y = mulhi_64(kLn2, g64);
  // Yf ~ |y| 2^128 < 2^118.47 in fixed point, error < 1 + 1.5 * 2^-8 < 1.01.
  const u128 Yf = Y >> (lz - 1);
  // U ~ u 2^128 < 2^108.94, error < 2 |y| 1.01 + 1 < 1.003; U83 ~ u 2^83 < 2^64,
  // error < 1.001.
  const u128 U = sqrhi(Yf);
  const u64 U83 = lo64(U >> 45);

  // S1 ~ (sinh|y|/|y| - 1) 2^128 = (u/3! + u^2/5! + u^3 Z) 2^128.
  // Z = 1/7! + u/9! + u^2/11! in 64 bits at 2^76: each step adds 1/2
  // (constant) + 1 (floor), so error < 1.6 units of 2^-76, worth u^3 * 1.6 *
  // 2^-76 < 2^-131 in S1.  The neglected u^6/13! + ... are < 2^-146.
  const u64 Z = kInvFact7At76 + mul_shr83(U83, kInvFact9At76 + mul_shr83(U83, kInvFact11At76));
  // s ~ (1/5! + u Z) 2^128: error < 1.5 + u * 1.6 * 2^52 < 2^33.6, worth
  // u^2 2^33.6 < 2^-4.5 units in S1.  Then S1 = floor(U (1/3! + u s)): error
  // < 1 + 2^-4.5 + (1/6) 1.003 < 1.22.
  u128 s = kInvFact5 + (mulhi_64(U, Z) >> 12);
  s = kInvFact3 + mulhi(U, s);
  const u128 S1 = mulhi(U, s);

  // Cq ~ ((cosh|y| - 1)/u) 2^128 = (1/2 + u/4! + u^2/6! + u^3 X) 2^128.
  // X = 1/8! + u/10! in 64 bits at 2^79, error < 1.5 units of 2^-79; then
  // c ~ (1/6! + u X) 2^128, error < 1.5 + u 1.5 2^49 < 2^30.5; c ~ (1/4! + u c),
  // error < 1.5 + 2^11.44 < 2^11.5; Cq = 1/2 + u c, error < 1 + u 2^11.5 +
  // 1.003/24 plus the neglected u^5/12! + ... < 14.3: < 15.4 in all.
  const u64 X = kInvFact8At79 + mul_shr83(U83, kInvFact10At79);
  u128 c = kInvFact6 + (mulhi_64(U, X) >> 15);
  c = kInvFact4 + mulhi(U, c);
  const u128 Cq = bit(127) + mulhi(U, c);
  // C1 ~ ((cosh|y| - 1)/|y|) 2^128 = |y| Cq: error < 1 + (1/2) 1.01 + |y| 15.4
  // < 1.54.
  const u128 C1 = mulhi(Yf, Cq);

  // P127 ~ P(y) 2^127, P in [1 - 2^-10.5, 1 + 2^-10.5]: the errors of S1 and
  // C1, halved, plus the floor of the halving: < 2.38 units, a relative
  // error < 2^-125.74.  C1 >= S1 holds for the computed values too
  // (C1 >= floor(Yf / 2) while S1 <= Yf 2^-12), so the difference is exact.
  const u128 P127 = gneg ? bit(127) - ((C1 - S1) >> 1) : bit(127) + ((S1 + C1) >> 1);
  // |expm1(y)| = |y| P = M 2^(-126 - lz).  Relative errors 2^-125.88 (Y),
  // 2^-125.74 (P127) and 1 unit of M >= 2^125.46: < 3.8 * 2^-126 in all.
  return mulhi(Y, P127);
}

// |2^f - 1| for |f| = F * 2^-127, 2^-54 <= |f| <= 1/2, f < 0 iff neg.
inline Wide exp2m1_fast_impl(bool neg, u128 F) {
  // J = round(256 |f|) in 0 .. 128 (halfway cases upward: any |g| <= 1/512
  // will do); G = |g| 2^127 <= 2^118, a multiple of 2^10 as F is.
  const u128 J = (F + bit(118)) >> 119;
  const u128 Jc = J << 119;
  const bool gneg = F >= Jc ? neg : !neg;
  const u128 G = F >= Jc ? F - Jc : Jc - F;

  if (J == 0) [[unlikely]] {
    // 2^f - 1 = y P(y): relative errors only, < 2^-124 in all, so fewer than
    // 2^128 * 2^-124 = 16 units of the normalised significand.
    const int lz = clz128(G);
    const u128 M = expm1_small(hi64(G << lz), gneg, lz);
    const int lzm = clz128(M);  // 1 or 2
    return {M << lzm, -126 - lz - lzm, 16};
  }

  // 2^f - 1 = (T_j - 1) + T_j expm1(y) with j = +-J of the sign of f.
  // Both terms in fixed point, units of 2^-128:
  //   A = |T_j - 1| 2^128 from the table entry, error <= 2 * 1/2 = 1;
  //   B = T_j |expm1(y)| 2^128 < 2^118.97: with BB = floor(M T / 2^128),
  //       B = BB 2^(3 - lz); relative errors 2^-124 (M) and 2^-127.5 (T), the
  //       floor of BB (2^-6 after the shift) and of the shift: error < 1.06.
  // |A| > |B| for every j != 0 (the smallest |A| is 1 - 2^(-1/256) = 0.002704,
  // the largest |B| with it 2^(1/256) (2^(1/512) - 1) = 0.001358), so the sign
  // of 2^f - 1 is that of j and |2^f - 1| = A + B or A - B, error < 2.06.
  const int j = neg ? -static_cast<int>(J) : static_cast<int>(J);
  const u128 T = mk(kExp2Table[j + 128][0], kExp2Table[j + 128][1]);
  const u128 A = neg ? (bit(127) - T) << 1 : (T - bit(127)) << 1;
  u128 B = 0;
  if (G != 0) [[likely]] {
    const int lz = clz128(G);
    B = mulhi(expm1_small(hi64(G << lz), gneg, lz), T) >> (lz - 3);
  }
  const u128 E = gneg == neg ? A + B : A - B;
  // |2^f - 1| >= 1 - 2^(-1/512) > 2^118.47 units, so lze <= 10; the error
  // grows with the normalising shift: < 2.06 * 2^lze <= 3 * 2^lze units.
  const int lze = clz128(E);
  return {E << lze, -128 - lze, static_cast<u64>(3) << lze};
}

// ---------------------------------------------------------------------------
// Exact path: Ziv's strategy with N = 4, 8, 16, 32 words of 64 bits.
//
// Same f as above, as |f| = mn * 2^en with 2^63 <= mn < 2^64.  In W = 64 N
// bits, all numbers little-endian arrays of words:
//   xs = floor(mn * floor(ln2 2^W) / 2^64): |x| = |f| ln 2 = xs 2^(64+en-W)
//        (1 + eps), xs >= 2^(W-2), error < 2 units, relative < 2^-(W-3);
//   xf = floor(|x| 2^W) (fixed point), error < 3 units, |x| <= 0.3466;
//   P  = expm1(x)/x = 1 + x/2 (1 + x/3 (1 + x/4 (...))) by Horner in fixed
//        point 2^-(W-1): every partial value lies in [0.79, 1.21], so with a
//        negative x the subtractions stay positive.  One step's error is
//        <= ((3 * 1.25 / 2) + 0.3466 e + 1) / 2 + 1 (the truncation of the
//        product, of the division by k+1 >= 2) = 2.44 + 0.173 e, which keeps
//        e < 2.95; the series is cut where its tail is < 2^-(W+1.7), 0.16
//        units: error of P < 3.25 units, relative < 7.7 * 2^-W as P >= 0.845;
//   E  = floor(xs P / 2^W): relative errors 8 * 2^-W (xs), 7.7 * 2^-W (P) and
//        the floor, 1 unit of E >= 2^(W-3.25): < 25.2 * 2^-W in all, so at
//        most 26 < 32 units once normalised to [2^(W-1), 2^W).
// The 64-bit rounding is decided once the interval of width 2 * 32 units is
// clear of the midpoint.  An exact midpoint never occurs: for a dyadic f =
// m/2^k in lowest terms with 0 < |f| < 1, 2^f is a root of x^(2^k) = 2^m and
// irrational, so 2^f - 1 is no dyadic number, and some precision decides.

template <int N>
inline void mul_hi_n(const u64* a, const u64* b, u64* out) {
  u64 prod[2 * N] = {};
  for (int i = 0; i < N; ++i) {
    u64 carry = 0;
    for (int k = 0; k < N; ++k) {
      const u128 p = static_cast<u128>(a[i]) * b[k] + prod[i + k] + carry;
      prod[i + k] = lo64(p);
      carry = hi64(p);
    }
    prod[i + N] = carry;
  }
  for (int i = 0; i < N; ++i) out[i] = prod[i + N];
}

// a /= d, rounded down; d > 0.
template <int N>
inline void div_small(u64* a, u64 d) {
  u64 rem = 0;
  for (int i = N - 1; i >= 0; --i) {
    const u128 cur = (static_cast<u128>(rem) << 64) | a[i];
    a[i] = lo64(cur / d);
    rem = lo64(cur % d);
  }
}

// out = a >> k (k >= 0), rounded down.
template <int N>
inline void shr_n(const u64* a, int k, u64* out) {
  const int w = k / 64;
  const int b = k % 64;
  for (int i = 0; i < N; ++i) {
    const u64 x0 = i + w < N ? a[i + w] : 0;
    const u64 x1 = i + w + 1 < N ? a[i + w + 1] : 0;
    out[i] = b == 0 ? x0 : (x0 >> b) | (x1 << (64 - b));
  }
}

// a <<= k, 0 <= k < 64, no bit lost.
template <int N>
inline void shl_small(u64* a, int k) {
  if (k == 0) return;
  for (int i = N - 1; i > 0; --i) a[i] = (a[i] << k) | (a[i - 1] >> (64 - k));
  a[0] <<= k;
}

// s = 2^(W-1) + t or 2^(W-1) - t (t < 2^(W-1), result positive).
template <int N>
inline void one_plus(const u64* t, bool minus, u64* s) {
  u64 carry = 0;
  for (int i = 0; i < N; ++i) {
    const u64 one = i == N - 1 ? kHalf64 : 0;
    if (!minus) {
      const u128 v = static_cast<u128>(one) + t[i] + carry;
      s[i] = lo64(v);
      carry = hi64(v);
    } else {
      const u128 v = static_cast<u128>(one) - t[i] - carry;
      s[i] = lo64(v);
      carry = hi64(v) != 0 ? 1 : 0;
    }
  }
}

// Number of bits of a != 0.
template <int N>
inline int bit_length(const u64* a) {
  for (int i = N - 1; i >= 0; --i)
    if (a[i] != 0) return 64 * i + 64 - std::countl_zero(a[i]);
  return 0;
}

// True when the remainder rem (words 0 .. N-2, below the 64 kept bits) lies
// within d units of the midpoint 2^(W-65).
template <int N>
inline bool near_midpoint(const u64* rem, u64 d) {
  // diff = |rem - mid| by comparing word by word from the top.
  u64 diff[N - 1];
  u64 mid[N - 1] = {};
  mid[N - 2] = kHalf64;
  bool above = true;
  for (int i = N - 2; i >= 0; --i) {
    if (rem[i] != mid[i]) {
      above = rem[i] > mid[i];
      break;
    }
  }
  const u64* x = above ? rem : mid;
  const u64* y = above ? mid : rem;
  u64 borrow = 0;
  for (int i = 0; i < N - 1; ++i) {
    const u128 v = static_cast<u128>(x[i]) - y[i] - borrow;
    diff[i] = lo64(v);
    borrow = hi64(v) != 0 ? 1 : 0;
  }
  for (int i = 1; i < N - 1; ++i)
    if (diff[i] != 0) return false;
  return diff[0] <= d;
}

template <int N>
bool exp2m1_level(bool neg, u64 m, int e, u64& sig, int& exp) {
  constexpr int W = 64 * N;
  const int lzm = std::countl_zero(m);
  const u64 mn = m << lzm;
  const int en = e - lzm;  // |f| = mn 2^en, en <= -64 as |f| <= 1/2

  u64 xs[N];
  {
    u64 prod[N + 1];
    u64 carry = 0;
    for (int i = 0; i < N; ++i) {
      const u128 p = static_cast<u128>(kLn2Limbs[kMaxLimbs - N + i]) * mn + carry;
      prod[i] = lo64(p);
      carry = hi64(p);
    }
    prod[N] = carry;
    for (int i = 0; i < N; ++i) xs[i] = prod[i + 1];
  }
  u64 xf[N];
  shr_n<N>(xs, -64 - en, xf);

  // Terms: |x| < (xf + 3) 2^-W <= 2^ex; the first neglected term of P is
  // x^(n+1)/(n+2)!, the tail < 1.2 times it; stop once (n+1)(-ex) +
  // sum_{i<=n+2} floor(log2 i) >= W + 2, a lower bound of its -log2.
  int ex;
  {
    u64 x3[N];
    u64 carry = 3;
    for (int i = 0; i < N; ++i) {
      const u128 v = static_cast<u128>(xf[i]) + carry;
      x3[i] = lo64(v);
      carry = hi64(v);
    }
    ex = bit_length<N>(x3) - W;  // <= -1
  }
  int n = 0;
  int lfact = 1;  // sum of floor(log2 i), i = 2 .. n + 2
  while ((n + 1) * -ex + lfact < W + 2) {
    ++n;
    lfact += 63 - std::countl_zero(static_cast<u64>(n + 2));
  }

  u64 s[N] = {};
  s[N - 1] = kHalf64;  // 1
  for (int k = n; k >= 1; --k) {
    u64 t[N];
    mul_hi_n<N>(xf, s, t);
    div_small<N>(t, static_cast<u64>(k + 1));
    one_plus<N>(t, neg, s);
  }

  u64 ee[N];
  mul_hi_n<N>(xs, s, ee);                // |E| = ee 2^(65 + en - W)
  const int lz = W - bit_length<N>(ee);  // <= 4
  shl_small<N>(ee, lz);

  const bool decided = !near_midpoint<N>(ee, 32);
  // Round to nearest by the remainder against the midpoint (an exact tie,
  // which cannot occur, would round down).
  bool up = ee[N - 2] >= kHalf64;
  if (ee[N - 2] == kHalf64) {
    up = false;
    for (int i = 0; i < N - 2; ++i) up = up || ee[i] != 0;
  }
  sig = ee[N - 1] + (up ? 1 : 0);
  exp = 1 + en - lz;
  if (sig == 0) {  // carried out of 64 bits
    sig = kHalf64;
    ++exp;
  }
  return decided;
}

// 2^f - 1 rounded to 64 bits when the fast path could not decide: the first
// precision that decides gives the correctly rounded value.  Past 2048 bits,
// 2^f - 1 would have to match a midpoint to some 1980 bits; with ~2^58
// possible f that is not expected to happen for any of them, and the rounding
// of the 2048-bit value is returned.
[[gnu::noinline, gnu::cold]] void exp2m1_exact_path(bool neg, u64 m, int e, u64& sig, int& exp) {
  if (exp2m1_level<4>(neg, m, e, sig, exp)) return;
  if (exp2m1_level<8>(neg, m, e, sig, exp)) return;
  if (exp2m1_level<16>(neg, m, e, sig, exp)) return;
  exp2m1_level<32>(neg, m, e, sig, exp);
}

// ---------------------------------------------------------------------------
// The whole function.

inline double kernel_exp_impl(double a, u64 margin) {
  const u64 bits = std::bit_cast<u64>(a);
  const bool aneg = (bits >> 63) != 0;
  const u64 abits = bits & 0x7FFFFFFFFFFFFFFFU;

  // NaN or infinite a: t is NaN or infinite, f = NaN.
  if (abits >= 0x7FF0000000000000U) [[unlikely]]
    return std::numeric_limits<double>::quiet_NaN();
  // |a| < 2^-55 (zeros and subnormals included): |t| <= 2^-55 * 1.4427 <
  // 2^-54 (2^-54 is a double, so the rounding of t stays below it), r = 0,
  // f = t, and |2^f - 1| <= |f| ln2 2^|f| < 2^-54.5: E rounds to below
  // 2^-54, less than half an ulp of 1 on either side, so q = 1.
  if (abits < 0x3C80000000000000U) [[unlikely]]
    return 1.0;
  // |a| >= 2^10: |t| >= 1477, so q 2^r with q in [2^-1/2, 2^1/2] is below
  // 2^-1075 (K = +0) or above the largest double (K = +inf).
  if (abits >= 0x4090000000000000U) [[unlikely]]
    return aneg ? std::numeric_limits<double>::infinity() : 0.0;

  // a = +-ma 2^ea, 2^52 <= ma < 2^53 (a is normal here).
  const u64 ma = (abits & 0x000FFFFFFFFFFFFFU) | 0x0010000000000000U;
  const int ea = static_cast<int>(abits >> 52) - 1075;

  // t = round53(ma LOG2E) 2^(ea - 63), of the sign opposite to a's.  The
  // product lies in [2^115, 2^117): keep its top 53 bits, ties to even; rem
  // is the rest, shifted so that its half is 2^63.
  const u128 prod = static_cast<u128>(ma) * kLog2e;
  const u64 ph = hi64(prod), pl = lo64(prod);
  const bool top116 = (ph >> 52) != 0;
  u64 mt = top116 ? ph : (ph << 1) | (pl >> 63);
  const u64 rem = top116 ? pl : pl << 1;
  int sh = top116 ? 64 : 63;
  mt += (rem > kHalf64 || (rem == kHalf64 && (mt & 1) != 0)) ? 1 : 0;
  if (mt == 0x0020000000000000U) {
    mt >>= 1;
    ++sh;
  }
  const bool tneg = !aneg;
  const int et = ea + sh - 63;  // t = +-mt 2^et, -107 <= et <= -42

  // r = t rounded to an integer, ties to even; f = t - r = +-fm 2^et exactly.
  int r = 0;
  u64 fm = mt;
  bool fneg = tneg;
  const int fb = -et;  // fraction bits of t, 42 .. 107
  if (fb <= 53) {
    // Otherwise |t| < 2^53 2^-54 = 1/2: r = 0 and f = t.
    const u64 ip = mt >> fb;
    const u64 frac = mt - (ip << fb);
    const u64 half = static_cast<u64>(1) << (fb - 1);
    const bool up = frac > half || (frac == half && (ip & 1) != 0);
    const int rmag = static_cast<int>(ip) + (up ? 1 : 0);  // <= 1478
    r = tneg ? -rmag : rmag;
    fm = up ? (half << 1) - frac : frac;
    fneg = up ? !tneg : tneg;
  }

  // f = 0, or |f| < 2^-54 (|2^f - 1| < 2^-54.5 as above): q = 1 exactly.
  if (fm == 0 || (64 - std::countl_zero(fm)) + et <= -54) [[unlikely]]
    return make_double(0x0010000000000000U, r - 52);

  // E = 2^f - 1 rounded to 64 bits: |E| = esig 2^eexp, 2^63 <= esig < 2^64.
  u64 esig;
  int eexp;
  const Wide w = exp2m1_fast_impl(fneg, static_cast<u128>(fm) << (127 + et));
  const u64 lo = lo64(w.sig);
  const u64 dist = lo >= kHalf64 ? lo - kHalf64 : kHalf64 - lo;
  if (dist > w.err && dist - w.err > margin) [[likely]] {
    // The error interval lies on one side of the midpoint: round w.sig.  A
    // true value across a power of two changes nothing, as err < 2^62.
    esig = hi64(w.sig) + (lo > kHalf64 ? 1 : 0);
    eexp = w.exp + 64;
    if (esig == 0) {
      esig = kHalf64;
      ++eexp;
    }
  } else {
    exp2m1_exact_path(fneg, fm, et, esig, eexp);
  }

  // q = round53(1 + E).  |E| > 2^-55 (|f| >= 2^-54), so eexp >= -118 and
  // 1 + E is exact in units of 2^-118: Q = (1 + E) 2^118 < 2^118.5, whose
  // high word qh < 2^55 holds the 53 kept bits and the rounding bit.
  const u128 e118 = static_cast<u128>(esig) << (eexp + 118);
  const u128 Q = fneg ? bit(118) - e118 : bit(118) + e118;
  const u64 qh = hi64(Q);
  const int qs = (qh >> 54) != 0 ? 2 : 1;  // bits of qh below the 53 kept
  u64 qm = qh >> qs;
  const bool rbit = ((qh >> (qs - 1)) & 1) != 0;
  const bool sticky = (qh & ((static_cast<u64>(1) << (qs - 1)) - 1)) != 0 || lo64(Q) != 0;
  int qexp = qs + 64 - 118;  // q = qm 2^qexp
  if (rbit && (sticky || (qm & 1) != 0)) {
    ++qm;
    if (qm == 0x0020000000000000U) {  // 1 - |E| rounded up to 1
      qm >>= 1;
      ++qexp;
    }
  }
  // K = qm 2^(qexp + r), rounded once into the double range.
  return make_double(qm, qexp + r);
}

}  // namespace

#ifdef KT_KERNEL_EXP_VARIANT
namespace KT_KERNEL_EXP_VARIANT {
#endif

double kernel_exp(double a) { return kernel_exp_impl(a, 0); }

namespace detail {

kt::detail::Exp2m1Approx exp2m1_fast(bool neg, std::uint64_t m, int e) {
  const Wide w = exp2m1_fast_impl(neg, static_cast<u128>(m) << (127 + e));
  return {hi64(w.sig), lo64(w.sig), w.exp, w.err};
}

bool exp2m1_exact(bool neg, std::uint64_t m, int e, int limbs, std::uint64_t& sig, int& exp) {
  switch (limbs) {
    case 4:
      return exp2m1_level<4>(neg, m, e, sig, exp);
    case 8:
      return exp2m1_level<8>(neg, m, e, sig, exp);
    case 16:
      return exp2m1_level<16>(neg, m, e, sig, exp);
    default:
      return exp2m1_level<32>(neg, m, e, sig, exp);
  }
}

double kernel_exp_margin(double a, std::uint64_t margin) { return kernel_exp_impl(a, margin); }

}  // namespace detail

#ifdef KT_KERNEL_EXP_VARIANT
}  // namespace KT_KERNEL_EXP_VARIANT
#endif
}  // namespace kt
