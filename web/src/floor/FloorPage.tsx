import { useEffect, useState } from 'preact/hooks';
import { Banknote, CalendarClock, ChartColumn, CircleDot, History, LayoutGrid, Settings } from 'lucide-preact';
import { appStore, connectionStore, floorStore, Store, useStore } from '../bridge';
import type { Dashboard, FloorState, FloorTab } from '../bridge/types';
import { Card, PageFrame, SectionHeading, Spinner, type PageAction } from '../controls';
import type { CreateTableDraft } from '../dialogs';
import { EMPTY_TABLE_DRAFT } from '../dialogs/CreateTableDialog';
import { useT } from '../i18n';
import { MoneyText } from '../i18n/Money';
import { lazyComponent } from '../lazy';
import { floorActions } from './actions';
import { ConflictsPanel, type ConflictEvents } from './ConflictsPanel';
import { TableGrid } from './TableGrid';
import type { TableCardEvents } from './TableCard';

// The tables tab is the first screen; the dialogs and the other tabs come in
// their own files, fetched once it is drawn.
const loadDialogs = () => import('../dialogs');
const loadManage = () => import('../manage');
const TableSettingsDialog = lazyComponent(loadDialogs, (m) => m.TableSettingsDialog);
const StartSessionDialog = lazyComponent(loadDialogs, (m) => m.StartSessionDialog);
const EndSessionDialog = lazyComponent(loadDialogs, (m) => m.EndSessionDialog);
const TransferDialog = lazyComponent(loadDialogs, (m) => m.TransferDialog);
const ReservationDialog = lazyComponent(loadDialogs, (m) => m.ReservationDialog);
const CreateTableDialog = lazyComponent(loadDialogs, (m) => m.CreateTableDialog);
const ReservationList = lazyComponent(loadManage, (m) => m.ReservationList);
const HistoryTab = lazyComponent(loadManage, (m) => m.HistoryTab);
const AnalyticsTab = lazyComponent(loadManage, (m) => m.AnalyticsTab);
const TariffEditor = lazyComponent(loadManage, (m) => m.TariffEditor);
const ArchivedTables = lazyComponent(loadManage, (m) => m.ArchivedTables);
const HallDaySettingsForm = lazyComponent(loadManage, (m) => m.HallDaySettingsForm);
const RateRuleEditor = lazyComponent(loadManage, (m) => m.RateRuleEditor);
const HallPricingSettingsForm = lazyComponent(loadManage, (m) => m.HallPricingSettingsForm);

const TABS: FloorTab[] = ['tables', 'reservations', 'history', 'analytics', 'settings'];
/** On a phone the tabs other than the active one show only these, so all five fit the bar. */
const TAB_ICONS = { tables: LayoutGrid, reservations: CalendarClock, history: History, analytics: ChartColumn, settings: Settings };

/** The end dialog opens at its void form (the card's void button) or at payment. */
const endAtVoid = new Store(false);

const cardEvents: TableCardEvents = {
  onStart: (x) => floorActions.openStartSession(x.id),
  onReservation: (x) => floorActions.openReservationDialog(x.id),
  onEnd: (x) => {
    endAtVoid.set(false);
    return floorActions.openEndSession(x.id);
  },
  onVoid: (x) => {
    endAtVoid.set(true);
    return floorActions.openEndSession(x.id);
  },
  onPause: (x) => floorActions.pauseSession(x.id),
  onResume: (x) => floorActions.resumeSession(x.id),
  onTransfer: (x) => floorActions.openTransferDialog(x.id),
  onExtend: (x, m) => floorActions.extendSession(x.id, m),
  onCancelReservation: (x) => floorActions.cancelTableReservation(x.id),
  onMarkReady: (x) => floorActions.markTableReady(x.id),
  onLight: (x) => floorActions.toggleLight(x.id),
  onSettings: (x) => floorActions.openTableSettings(x.id),
  onExpired: (x) => floorActions.notifySessionExpired(x.id),
};

const conflictEvents: ConflictEvents = {
  onKeepBoth: (sessionId) => floorActions.keepBothPayments(sessionId),
  onVoid: (sessionId, transactionId, reason) => floorActions.voidPayment(sessionId, transactionId, reason),
};

const NO_DASHBOARD: Dashboard = { activeTables: 0, todayRevenue: 0, todayRevenueText: '', upcomingReservations: 0 };

function SummaryTiles({ dashboard }: { dashboard: Dashboard }) {
  const t = useT();
  return (
    <div class="kv-tiles-row">
      <Card class="kv-stat">
        <span class="kv-stat__icon kv-stat__icon--primary" aria-hidden="true">
          <CircleDot size={18} />
        </span>
        <div>
          <div class="kv-stat__value tabular" data-testid="stat-active">{dashboard.activeTables}</div>
          <div class="kv-stat__label">{t('billiard.page.stats.activeTables')}</div>
        </div>
      </Card>
      <Card class="kv-stat">
        <span class="kv-stat__icon kv-stat__icon--success" aria-hidden="true">
          <Banknote size={18} />
        </span>
        <div>
          <div class="kv-stat__value kv-stat__value--money tabular" data-testid="stat-revenue">
            <MoneyText text={dashboard.todayRevenueText} />
          </div>
          <div class="kv-stat__label">{t('billiard.page.stats.todayRevenue')}</div>
        </div>
      </Card>
      <Card class="kv-stat">
        <span class="kv-stat__icon kv-stat__icon--info" aria-hidden="true">
          <CalendarClock size={18} />
        </span>
        <div>
          <div class="kv-stat__value tabular" data-testid="stat-bookings">{dashboard.upcomingReservations}</div>
          <div class="kv-stat__label">{t('billiard.page.stats.upcomingReservations')}</div>
        </div>
      </Card>
    </div>
  );
}

function TabBar({ active, playing }: { active: FloorTab; playing: number }) {
  const t = useT();
  return (
    <div class="kv-tabs" role="tablist">
      {TABS.map((tab) => {
        const Icon = TAB_ICONS[tab];
        const label = t(`billiard.tabs.${tab}`);
        return (
          <button
            key={tab}
            type="button"
            role="tab"
            aria-selected={tab === active}
            title={label}
            class={`kv-tab${tab === active ? ' kv-tab--active' : ''}`}
            onClick={() => tab !== active && floorActions.setActiveTab(tab)}
          >
            <Icon size={16} class="kv-tab__icon" aria-hidden="true" />
            <span class="kv-tab__label">{label}</span>
            {tab === 'tables' && playing > 0 && <span class="kv-tab__count tabular">{playing}</span>}
          </button>
        );
      })}
    </div>
  );
}

type Pending = 'start' | 'end' | 'transfer' | 'createTable' | 'reservation' | 'updateTable' | 'deleteTable' | null;

function Dialogs({ floor, draft, setDraft }: { floor: FloorState; draft: CreateTableDraft; setDraft(d: CreateTableDraft): void }) {
  // The confirming button is busy from the press until the core answers, so a
  // second press cannot slip in before the core's busy flag arrives.
  const [pending, setPending] = useState<Pending>(null);
  const submit = <T,>(kind: Pending, action: Promise<T>): Promise<T> => {
    setPending(kind);
    void action.finally(() => setPending((p) => (p === kind ? null : p)));
    return action;
  };
  // The core sends the selected and edited tables as they stand in its latest read.
  const selected = floor.selectedTable ?? null;
  const close = () => floorActions.closeDialog();
  const app = useStore(appStore);
  const settingsTable = floor.editingTableSettings ?? null;
  const atVoid = useStore(endAtVoid);
  return (
    <>
      <TableSettingsDialog
        open={floor.dialogMode === 'tableSettings'}
        table={settingsTable}
        loading={floor.busy.updatingTable || pending === 'updateTable'}
        deleting={floor.busy.deletingTable || pending === 'deleteTable'}
        lightAvailable={!!app?.lightAvailable}
        onClose={close}
        onSave={(id, form) => submit('updateTable', floorActions.saveTableSettings(id, form))}
        onDelete={(id) => submit('deleteTable', floorActions.deleteTable(id))}
        testLight={floorActions.testLight}
        listSerialPorts={floorActions.listSerialPorts}
      />
      <StartSessionDialog
        open={floor.dialogMode === 'start'}
        loading={floor.busy.starting || pending === 'start'}
        table={selected}
        tariffs={floor.tariffs}
        initial={floor.startDialog}
        onClose={close}
        onConfirm={(req) => submit('start', floorActions.startSession(req))}
      />
      <EndSessionDialog
        open={floor.dialogMode === 'end'}
        loading={floor.busy.ending || pending === 'end'}
        table={selected}
        figures={floor.endDialog}
        atVoid={atVoid}
        onAmount={(amount) => void floorActions.editEndAmount(amount)}
        onDiscount={(kind, discount) => void floorActions.editEndDiscount(kind, discount)}
        onClose={close}
        onConfirm={(req) => submit('end', floorActions.endSession(req))}
        onVoid={(tableId, reason) => submit('end', floorActions.voidSession(tableId, reason))}
      />
      <TransferDialog
        open={floor.dialogMode === 'transfer'}
        loading={floor.busy.transferring || pending === 'transfer'}
        fromTable={selected}
        tables={floor.tables}
        targets={floor.transferTargets}
        onClose={close}
        onConfirm={(from, to) => submit('transfer', floorActions.transferSession(from.id, to.id))}
      />
      <ReservationDialog
        open={floor.dialogMode === 'reservation'}
        loading={floor.busy.savingReservation || pending === 'reservation'}
        tables={floor.tables}
        tariffs={floor.tariffs}
        check={floor.reservationDialog}
        onDraft={(d) => void floorActions.editReservationDraft(d)}
        businessId={floor.businessId ?? ''}
        existing={floor.editingReservationId ? floor.reservations.find((r) => r.id === floor.editingReservationId) ?? floor.editingReservation ?? null : null}
        onClose={close}
        onSave={(req, id) => submit('reservation', floorActions.saveReservation(req, id))}
      />
      <CreateTableDialog
        open={floor.dialogMode === 'createTable'}
        loading={floor.busy.creatingTable || pending === 'createTable'}
        draft={draft}
        onDraft={setDraft}
        onClose={close}
        onCreate={(name, type) => submit('createTable', floorActions.createTable(name, type))}
      />
    </>
  );
}

export function FloorPage() {
  const t = useT();
  const floor = useStore(floorStore);
  const [draft, setDraft] = useState<CreateTableDraft>(EMPTY_TABLE_DRAFT);

  const connection = useStore(connectionStore);

  // The floor's reads and timers run while the page is shown; a new connection
  // shows it again.
  useEffect(() => {
    if (connection !== 'open') return;
    void floorActions.show();
    // Reads older than 30 s are refreshed when the window comes back into view
    // or the network returns.
    const refresh = () => void floorActions.revalidate();
    window.addEventListener('focus', refresh);
    window.addEventListener('online', refresh);
    return () => {
      window.removeEventListener('focus', refresh);
      window.removeEventListener('online', refresh);
      void floorActions.hide();
    };
  }, [connection]);

  const tables = floor?.tables ?? [];
  const tab = floor?.activeTab ?? 'tables';

  const actions: PageAction[] = [];
  if (tab === 'tables') actions.push({ label: t('billiard.page.addTable'), onClick: () => floorActions.openCreateTable() });
  if (tab === 'reservations') actions.push({ label: t('billiard.page.addReservation'), onClick: () => floorActions.openReservationDialog() });

  return (
    <PageFrame title={t('billiard.page.title')} description={t('billiard.page.description')} actions={actions}>
      {floor && <ConflictsPanel conflicts={floor.conflicts} events={conflictEvents} />}
      {tab === 'tables' && <SummaryTiles dashboard={floor?.dashboard ?? NO_DASHBOARD} />}
      <TabBar active={tab} playing={floor?.dashboard.activeTables ?? 0} />
      <div class="kv-tab-content">
        {!floor ? (
          <div class="kv-center">
            <Spinner />
          </div>
        ) : tab === 'tables' ? (
          <TableGrid
            tables={tables}
            events={cardEvents}
            transferPossible={floor.canTransfer}
            onAddTable={() => floorActions.openCreateTable()}
            onMove={(id, position) => floorActions.moveTable(id, position)}
          />
        ) : tab === 'reservations' ? (
          <ReservationList
            reservations={floor.reservations}
            tables={tables}
            onAdd={() => floorActions.openReservationDialog()}
            onConfirm={(id) => floorActions.confirmReservation(id)}
            onArrived={(r) => floorActions.arriveReservation(r.id)}
            onEdit={(r) => floorActions.openReservationDialog(undefined, r.id)}
            onCancel={(id) => floorActions.cancelReservation(id)}
          />
        ) : tab === 'history' ? (
          <HistoryTab
            history={floor.history}
            tables={tables}
            onFilter={(f) => floorActions.setHistoryFilter(f)}
            onExport={() => floor.history && floorActions.exportCsv(floor.history.filter)}
            onMore={() => floorActions.showMoreHistory()}
          />
        ) : tab === 'analytics' ? (
          <AnalyticsTab analytics={floor.analytics} days={floor.analyticsDays} onDays={(n) => floorActions.setAnalyticsDays(n)} />
        ) : tab === 'settings' ? (
          <div class="kv-settings-tab">
            <Card>
              <SectionHeading title={t('billiard.page.settings.tariffsTitle')} description={t('billiard.page.settings.tariffsDesc')} />
              <TariffEditor
                tariffs={floor.tariffs}
                onAdd={() => floorActions.addTariff()}
                onSaveEdit={(id, f) => floorActions.saveTariffEdit(id, f)}
                onDelete={(id) => floorActions.deleteTariff(id)}
              />
            </Card>
            <Card>
              <SectionHeading title={t('billiard.rateRule.title')} description={t('billiard.rateRule.hint')} />
              <RateRuleEditor
                rules={floor.rateRules}
                tables={tables}
                tableTypes={floor.tableTypes}
                onSave={(form) => floorActions.saveRateRule(form)}
                onDelete={(id) => void floorActions.deleteRateRule(id)}
              />
            </Card>
            <Card>
              <SectionHeading title={t('billiard.settings.pricing.title')} description={t('billiard.settings.pricing.hint')} />
              <HallPricingSettingsForm pricing={floor.hallPricing} onChange={(x) => floorActions.saveHallPricing(x)} />
            </Card>
            <Card>
              <SectionHeading title={t('billiard.settings.archive.title')} description={t('billiard.settings.archive.hint')} />
              <ArchivedTables tables={tables} archived={floor.archivedTables} onArchive={(id, archived) => floorActions.archiveTable(id, archived)} />
            </Card>
            <Card>
              <SectionHeading title={t('billiard.settings.hallDay.title')} description={t('billiard.settings.hallDay.hint')} />
              <HallDaySettingsForm settings={floor.hallDay} deviceZone={floor.deviceZone} onChange={(x) => floorActions.setHallDay(x)} />
            </Card>
            <Card>
              <SectionHeading title={t('billiard.settings.pauseLight.title')} description={t('billiard.settings.pauseLight.hint')} />
              <label class="kv-check">
                <input
                  type="checkbox"
                  data-testid="pause-light-off"
                  checked={floor.pauseLightOff}
                  onChange={(e) => floorActions.setPauseLightOff((e.currentTarget as HTMLInputElement).checked)}
                />
                <span>{t('billiard.settings.pauseLight.off')}</span>
              </label>
            </Card>
          </div>
        ) : null}
      </div>
      {floor && <Dialogs floor={floor} draft={draft} setDraft={setDraft} />}
    </PageFrame>
  );
}
