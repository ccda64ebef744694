/*
 * Runtime checks of the convenience and stub macros against a minimal fake
 * broker: what they store, what they pass on, and the NULL cases that must
 * not crash. Built twice, as C99 and as C++ (abi_macros_cxx.cpp), because
 * providers use the macros from both.
 */
#include <stdio.h>
#include <string.h>

#include "cmpidt.h"
#include "cmpift.h"
#include "cmpimacs.h"

/* Exercises the macros by expanding them against hand-built brokers, function tables and objects,
   then checking what reached the fakes or the caller's variables. Each fake writes its arguments
   to shared static variables, so a check has to read them before the next macro call overwrites
   them. The stub section lets the macros generate provider factories from functions sharing a name
   prefix, then inspects the returned tables. A failed check is counted and the run goes on; main
   turns the count into the exit code. */
static int failures;

/* The do/while (0) wrapper makes the macro one statement, so it can stand as an unbraced loop body
   and takes a semicolon like a call. The condition is evaluated once, and its source text is
   printed through #cond. */
#define CHECK(cond) \
    do { \
        if (!(cond)) { \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures; \
        } \
    } while (0)

/* ---- Fake broker: only newString, which records its calls ------------- */

static char fake_text[64];
/* The one string object the fake hands out. Its address identifies a message made by the broker,
   as opposed to one supplied by the test. */
static CMPIString fake_string;
/* Set back to zero by fake_broker_init, so counts are relative to the latest call of that
   function. */
static int new_string_calls;

/* Returns the same object every time, so a second call replaces the text seen through an earlier
   result. */
static CMPIString *fake_new_string(const CMPIBroker *mb, const char *data, CMPIStatus *rc)
{
    (void)mb;
    ++new_string_calls;
    /* Copies at most 63 characters. The last byte of the static buffer is never written and stays
       zero, which keeps the text terminated even when the input is longer. */
    strncpy(fake_text, data, sizeof fake_text - 1);
    fake_string.hdl = fake_text;
    /* With no function table, the text can only be reached through hdl, so CMGetCharPtr must work
       from that field alone. */
    fake_string.ft = NULL;
    if (rc != NULL) {
        rc->rc = CMPI_RC_OK;
        rc->msg = NULL;
    }
    return &fake_string;
}

/* Static storage starts zeroed, so every entry other than the two set in fake_broker_init stays
   null. */
static CMPIBrokerEncFT fake_eft;
static CMPIBroker fake_broker;

/* Must run before a test reads new_string_calls or passes fake_broker to a macro that makes
   strings. */
static void fake_broker_init(void)
{
    fake_eft.ftVersion = CMPICurrentVersion;
    fake_eft.newString = fake_new_string;
    fake_broker.hdl = &fake_broker;
    fake_broker.eft = &fake_eft;
    new_string_calls = 0;
}

/* ---- Fake objects that record the value pointer they are handed -------- */

static const CMPIValue *seen_value;
/* Written together with seen_value by the three recording fakes below; both describe the most
   recent call only. */
static CMPIType seen_type;

static CMPIStatus ok_status(void)
{
    CMPIStatus st = { CMPI_RC_OK, NULL };
    return st;
}

static CMPIStatus fake_add_key(CMPIObjectPath *op, const char *name, const CMPIValue *value,
                               CMPIType type)
{
    (void)op;
    (void)name;
    /* Keeps the pointer and copies nothing, so a test can compare addresses. Reading through it is
       valid only while the caller's variable still exists. */
    seen_value = value;
    seen_type = type;
    return ok_status();
}

static CMPIStatus fake_set_property(const CMPIInstance *inst, const char *name,
                                    const CMPIValue *value, CMPIType type)
{
    (void)inst;
    (void)name;
    seen_value = value;
    seen_type = type;
    return ok_status();
}

static CMPIStatus fake_return_data(const CMPIResult *rslt, const CMPIValue *value,
                                   CMPIType type)
{
    (void)rslt;
    seen_value = value;
    seen_type = type;
    return ok_status();
}

/* ---- Functions built from the status macros ---------------------------- */

static CMPIStatus return_plain(void) { CMReturn(CMPI_RC_ERR_NOT_FOUND); }
/* The message pointer passes through unchanged, which the caller verifies by comparing addresses. */
static CMPIStatus return_string(CMPIString *s) { CMReturnWithString(CMPI_RC_ERR_FAILED, s); }
static CMPIStatus return_chars(const CMPIBroker *b)
{
    CMReturnWithChars(b, CMPI_RC_ERR_NOT_SUPPORTED, "CIM_ERR_NOT_SUPPORTED");
}

static void test_status_macros(void)
{
    /* Left uninitialised here; both fields are assigned before the first macro that receives its
       address. */
    CMPIStatus st;
    CMPIString other = { NULL, NULL };
    /* A typed null variable stands in for a missing status, giving the macros a pointer type they
       can compile against. */
    CMPIStatus *none = NULL;

    fake_broker_init();

    /* A NULL out-parameter is allowed everywhere an rc is taken. */
    CMSetStatus(none, CMPI_RC_ERR_FAILED);
    CMSetStatusWithString(none, CMPI_RC_ERR_FAILED, &other);
    CMSetStatusWithChars(&fake_broker, none, CMPI_RC_ERR_FAILED, "unused");
    CHECK(new_string_calls == 0); /* no string made that nobody would release */

    st.rc = CMPI_RC_OK;
    /* Preset to a non-null message so that the following check proves the macro clears it and does
       not merely leave it alone. */
    st.msg = &other;
    CMSetStatus(&st, CMPI_RC_ERR_NOT_FOUND);
    CHECK(st.rc == CMPI_RC_ERR_NOT_FOUND && st.msg == NULL);

    CMSetStatusWithString(&st, CMPI_RC_ERR_ACCESS_DENIED, &other);
    CHECK(st.rc == CMPI_RC_ERR_ACCESS_DENIED && st.msg == &other);

    CMSetStatusWithChars(&fake_broker, &st, CMPI_RC_ERR_INVALID_PARAMETER, "bad value");
    CHECK(st.rc == CMPI_RC_ERR_INVALID_PARAMETER);
    CHECK(st.msg == &fake_string && strcmp(CMGetCharPtr(st.msg), "bad value") == 0);
    /* Still one: the earlier call with a null status created no string, and this one created
       exactly one. */
    CHECK(new_string_calls == 1);

    /* Without a broker the code is still stored, the message left out. */
    st.msg = &other;
    /* The cast gives the macro a broker pointer of the right type. The count checked below stays
       at one, showing that newString was not reached. */
    CMSetStatusWithChars((const CMPIBroker *)NULL, &st, CMPI_RC_ERROR_SYSTEM, "x");
    CHECK(st.rc == CMPI_RC_ERROR_SYSTEM && st.msg == NULL);
    CHECK(new_string_calls == 1);

    st = return_plain();
    CHECK(st.rc == CMPI_RC_ERR_NOT_FOUND && st.msg == NULL);
    st = return_string(&other);
    CHECK(st.rc == CMPI_RC_ERR_FAILED && st.msg == &other);
    st = return_chars(&fake_broker);
    CHECK(st.rc == CMPI_RC_ERR_NOT_SUPPORTED && st.msg == &fake_string);
    CHECK(strcmp(fake_text, "CIM_ERR_NOT_SUPPORTED") == 0);
}

static void test_value_passing(void)
{
    CMPIObjectPathFT op_ft;
    CMPIObjectPath op;
    CMPIInstanceFT inst_ft;
    CMPIInstance inst;
    CMPIResultFT rslt_ft;
    CMPIResult rslt;
    const char *text = "job-1";
    CMPIUint16 u16 = 7;
    CMPIUint32 u32 = 0;

    /* Zeroed tables leave a single usable entry each, so a macro that called a different entry
       would hit a null pointer and not quietly pass. */
    memset(&op_ft, 0, sizeof op_ft);
    memset(&inst_ft, 0, sizeof inst_ft);
    memset(&rslt_ft, 0, sizeof rslt_ft);
    op_ft.addKey = fake_add_key;
    inst_ft.setProperty = fake_set_property;
    rslt_ft.returnData = fake_return_data;
    /* The handle only has to be non-null; the fakes ignore the object they receive. */
    op.hdl = &op;
    op.ft = &op_ft;
    inst.hdl = &inst;
    inst.ft = &inst_ft;
    rslt.hdl = &rslt;
    rslt.ft = &rslt_ft;

    /* CMPI_chars hands over the text pointer itself, not its address. */
    CMAddKey(&op, "InstanceID", text, CMPI_chars);
    CHECK((const void *)seen_value == (const void *)text && seen_type == CMPI_chars);

    CMSetProperty(&inst, "JobState", &u16, CMPI_uint16);
    CHECK((const void *)seen_value == (const void *)&u16 && seen_type == CMPI_uint16);
    /* Reads the 7 back through the recorded pointer, which works because u16 is still in scope. */
    CHECK(seen_value->uint16 == 7);

    /* The variable holds zero, yet its address is what must arrive: a zero value must not turn
       into a null pointer. */
    CMReturnData(&rslt, &u32, CMPI_uint32);
    CHECK((const void *)seen_value == (const void *)&u32 && seen_type == CMPI_uint32);
}

static void test_object_and_data_tests(void)
{
    CMPIString with_hdl;
    /* A non-null object whose handle is null must count as a null object too, which is the second
       of the three cases checked below. */
    CMPIString without_hdl = { NULL, NULL };
    const CMPIString *null_string = NULL;
    char text[] = "abc";
    CMPIData d;

    with_hdl.hdl = text;
    with_hdl.ft = NULL;
    CHECK(CMIsNullObject(null_string));
    CHECK(CMIsNullObject(&without_hdl));
    CHECK(!CMIsNullObject(&with_hdl));
    CHECK(CMGetCharPtr(&with_hdl) == text);

    memset(&d, 0, sizeof d);
    d.type = CMPI_uint16;
    d.state = CMPI_goodValue;
    /* Baseline with no state bits and a scalar type: all three tests must be false before the next
       step turns all of them true. */
    CHECK(!CMIsNullValue(d) && !CMIsKeyValue(d) && !CMIsArray(d));
    d.type = CMPI_stringA;
    /* Two state bits are set at once, so each test has to pick out its own bit; comparing the
       whole state with one constant would fail here. */
    d.state = CMPI_nullValue | CMPI_keyValue;
    CHECK(CMIsNullValue(d) && CMIsKeyValue(d) && CMIsArray(d));
    /* A not-found answer without the null bit is not a null value. */
    d.state = CMPI_notFound;
    CHECK(!CMIsNullValue(d));
}

static void test_context_entry_names(void)
{
    /* Pairs each macro's expansion with its own name as text, so a changed or misspelled entry
       name shows up as a mismatch. */
    static const struct {
        const char *macro;
        const char *text;
    } names[] = {
        { CMPIPrincipal, "CMPIPrincipal" },
        { CMPIInvocationFlags, "CMPIInvocationFlags" },
        { CMPIInitNameSpace, "CMPIInitNameSpace" },
        { CMPIRole, "CMPIRole" },
        { CMPIAcceptLanguage, "CMPIAcceptLanguage" },
        { CMPIContentLanguage, "CMPIContentLanguage" },
    };
    size_t i;

    for (i = 0; i < sizeof names / sizeof names[0]; ++i)
        CHECK(strcmp(names[i].macro, names[i].text) == 0);
}

/* ---- Stubs ---------------------------------------------------------------- */

static const CMPIBroker *abi_broker;
/* Written by the hook of the instance stub, giving the test proof that the hook ran and could see
   the ctx parameter. */
static const CMPIContext *hook_ctx;

/* The stub macros find this function and those below by joining the AbiProv prefix to a fixed
   suffix, so names and signatures have to match what the macros expect. The bodies are never run;
   test_stubs compares only their addresses. */
static CMPIStatus AbiProvCleanup(CMPIInstanceMI *mi, const CMPIContext *ctx, CMPIBoolean t)
{
    (void)mi; (void)ctx; (void)t;
    return ok_status();
}
static CMPIStatus AbiProvEnumInstanceNames(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                           const CMPIResult *rslt, const CMPIObjectPath *cop)
{
    (void)mi; (void)ctx; (void)rslt; (void)cop;
    return ok_status();
}
static CMPIStatus AbiProvEnumInstances(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                       const CMPIResult *rslt, const CMPIObjectPath *cop,
                                       const char **properties)
{
    (void)mi; (void)ctx; (void)rslt; (void)cop; (void)properties;
    return ok_status();
}
static CMPIStatus AbiProvGetInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                     const CMPIResult *rslt, const CMPIObjectPath *cop,
                                     const char **properties)
{
    (void)mi; (void)ctx; (void)rslt; (void)cop; (void)properties;
    return ok_status();
}
static CMPIStatus AbiProvCreateInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                        const CMPIResult *rslt, const CMPIObjectPath *cop,
                                        const CMPIInstance *ci)
{
    (void)mi; (void)ctx; (void)rslt; (void)cop; (void)ci;
    CMReturn(CMPI_RC_ERR_NOT_SUPPORTED);
}
static CMPIStatus AbiProvModifyInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                        const CMPIResult *rslt, const CMPIObjectPath *cop,
                                        const CMPIInstance *ci, const char **properties)
{
    (void)mi; (void)ctx; (void)rslt; (void)cop; (void)ci; (void)properties;
    CMReturn(CMPI_RC_ERR_NOT_SUPPORTED);
}
static CMPIStatus AbiProvDeleteInstance(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                        const CMPIResult *rslt, const CMPIObjectPath *cop)
{
    (void)mi; (void)ctx; (void)rslt; (void)cop;
    CMReturn(CMPI_RC_ERR_NOT_SUPPORTED);
}
static CMPIStatus AbiProvExecQuery(CMPIInstanceMI *mi, const CMPIContext *ctx,
                                   const CMPIResult *rslt, const CMPIObjectPath *cop,
                                   const char *query, const char *lang)
{
    (void)mi; (void)ctx; (void)rslt; (void)cop; (void)query; (void)lang;
    CMReturn(CMPI_RC_ERR_NOT_SUPPORTED);
}
static CMPIStatus AbiProvMethodCleanup(CMPIMethodMI *mi, const CMPIContext *ctx,
                                       CMPIBoolean t)
{
    (void)mi; (void)ctx; (void)t;
    return ok_status();
}
static CMPIStatus AbiProvInvokeMethod(CMPIMethodMI *mi, const CMPIContext *ctx,
                                      const CMPIResult *rslt, const CMPIObjectPath *ref,
                                      const char *method, const CMPIArgs *in, CMPIArgs *out)
{
    (void)mi; (void)ctx; (void)rslt; (void)ref; (void)method; (void)in; (void)out;
    return ok_status();
}

/* The hook sees the factory's parameters. */
CMInstanceMIStub(AbiProv, AbiProv, abi_broker, hook_ctx = ctx)
CMMethodMIStub(AbiProv, AbiProv, abi_broker, CMNoHook)

static void test_stubs(void)
{
    CMPIBroker other_broker;
    static CMPIContext ctx = { NULL, NULL };  /* outlives the hook's copy */
    CMPIString marker = { NULL, NULL };
    CMPIStatus st;
    CMPIInstanceMI *imi;
    CMPIInstanceMI *imi2;
    CMPIMethodMI *mmi;

    memset(&other_broker, 0, sizeof other_broker);
    fake_broker_init();
    /* Cleared first so that a later match with fake_broker can only come from the factory. */
    abi_broker = NULL;

    /* The status is left as the broker preset it. */
    st.rc = CMPI_RC_ERR_FAILED;
    st.msg = &marker;
    imi = AbiProv_Create_InstanceMI(&fake_broker, &ctx, &st);
    CHECK(imi != NULL && imi->hdl == NULL);
    CHECK(st.rc == CMPI_RC_ERR_FAILED && st.msg == &marker);
    CHECK(abi_broker == &fake_broker && hook_ctx == &ctx);
    CHECK(imi->ft->ftVersion == 200 && imi->ft->miVersion == 200);
    /* The expected name is the kind of interface followed by the provider name: "instance" plus
       "AbiProv" here, "method" plus "AbiProv" further down. */
    CHECK(strcmp(imi->ft->miName, "instanceAbiProv") == 0);
    CHECK(imi->ft->cleanup == AbiProvCleanup);
    CHECK(imi->ft->enumerateInstanceNames == AbiProvEnumInstanceNames);
    CHECK(imi->ft->enumerateInstances == AbiProvEnumInstances);
    CHECK(imi->ft->getInstance == AbiProvGetInstance);
    CHECK(imi->ft->createInstance == AbiProvCreateInstance);
    CHECK(imi->ft->modifyInstance == AbiProvModifyInstance);
    CHECK(imi->ft->deleteInstance == AbiProvDeleteInstance);
    CHECK(imi->ft->execQuery == AbiProvExecQuery);

    /* Same record every call; a later broker overwrites the saved one. */
    imi2 = AbiProv_Create_InstanceMI(&other_broker, &ctx, NULL);
    CHECK(imi2 == imi && abi_broker == &other_broker);

    mmi = AbiProv_Create_MethodMI(&fake_broker, &ctx, NULL);
    /* The method stub shares abi_broker with the instance stub, so this call switches it from
       other_broker back to fake_broker. */
    CHECK(mmi != NULL && mmi->hdl == NULL && abi_broker == &fake_broker);
    CHECK(mmi->ft->ftVersion == 200 && mmi->ft->miVersion == 200);
    CHECK(strcmp(mmi->ft->miName, "methodAbiProv") == 0);
    CHECK(mmi->ft->cleanup == AbiProvMethodCleanup);
    CHECK(mmi->ft->invokeMethod == AbiProvInvokeMethod);
    CHECK(AbiProv_Create_MethodMI(&fake_broker, &ctx, NULL) == mmi);
}

#ifdef __cplusplus
/* Needed by the stub macro as the place to save the broker; no check reads it. */
static const CMPIBroker *throw_broker;

static CMPIStatus AbiThrowMethodCleanup(CMPIMethodMI *, const CMPIContext *, CMPIBoolean)
{
    return ok_status();
}
static CMPIStatus AbiThrowInvokeMethod(CMPIMethodMI *, const CMPIContext *, const CMPIResult *,
                                       const CMPIObjectPath *, const char *, const CMPIArgs *,
                                       CMPIArgs *)
{
    return ok_status();
}

/* The hook argument is pasted in as a statement, so a throw expression is enough to make the
   factory fail. */
CMMethodMIStub(AbiThrow, AbiThrow, throw_broker, throw 42)

/* An exception from the hook must not unwind into the broker. */
static void test_stub_hook_exception(void)
{
    CMPIContext ctx = { NULL, NULL };
    /* Starts as OK, so the failure code checked below must have been written by the factory. */
    CMPIStatus st = { CMPI_RC_OK, NULL };

    CHECK(AbiThrow_Create_MethodMI(&fake_broker, &ctx, &st) == NULL);
    CHECK(st.rc == CMPI_RC_ERR_FAILED && st.msg == NULL);
    /* The same failure without a status: the factory must still return null and not write through
       the null pointer. */
    CHECK(AbiThrow_Create_MethodMI(&fake_broker, &ctx, NULL) == NULL);
}
#endif

int main(void)
{
    test_status_macros();
    test_value_passing();
    test_object_and_data_tests();
    test_context_entry_names();
    test_stubs();
#ifdef __cplusplus
    test_stub_hook_exception();
#endif
    /* Reached after all tests have run, so one run reports every failed check. */
    if (failures != 0) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    return 0;
}
