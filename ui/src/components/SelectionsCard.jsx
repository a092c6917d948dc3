import { useTranslation } from '../i18n/index.js';
import { describeError } from '../errors.js';
import { ErrorText, ExternalLink, Log, ProblemText, Progress } from './common.jsx';

const NAME_FORMATS = [
  ['comma', 'selections.copyComma'],
  ['space', 'selections.copySpace'],
  ['or', 'selections.copyOr'],
];

// The client's notes, each beside the name of the photo it is about; only picks with a note.
function Notes({ selections }) {
  const { t } = useTranslation();
  const noted = selections.filter((s) => typeof s.note === 'string' && s.note.trim() !== '');
  if (noted.length === 0) return null;
  return (
    <div className="notes">
      <h3>{t('selections.notesTitle')}</h3>
      <ul data-testid="selection-notes">
        {noted.map((s, i) => (
          <li key={`${s.fileName}-${i}`}>
            <span className="path">{s.fileName}</span>
            <span className="note">{s.note}</span>
          </li>
        ))}
      </ul>
    </div>
  );
}

function CopyNames({ manage }) {
  const { t } = useTranslation();
  return (
    <div className="row copy-names">
      <span className="hint">{t('selections.copyNames')}</span>
      {NAME_FORMATS.map(([format, label]) => (
        <button
          type="button"
          key={format}
          data-testid={`copy-names-${format}`}
          onClick={() => manage.copyNames(format)}
        >
          {manage.namesCopied === format ? t('selections.namesCopied') : t(label)}
        </button>
      ))}
    </div>
  );
}

export default function SelectionsCard({ manage, onOpenSettings }) {
  const { t } = useTranslation();
  const {
    activeGalleryId,
    activeGalleryName,
    activeGalleryUrl,
    selectionSourceFolder,
    selections,
    selectionsLoading,
    selectionsError,
    exportFolder,
    exportStatus,
    exportProgress,
    exportLog,
    exportError,
  } = manage;
  const hasActive = activeGalleryId != null;

  return (
    <section className="card">
      <h2>{t('selections.sectionTitle')}</h2>
      {activeGalleryName && (
        <p className="hint" data-testid="active-gallery">
          {t('selections.activeGallery', { name: activeGalleryName })}
          {activeGalleryUrl && (
            <>
              {' — '}
              <ExternalLink url={activeGalleryUrl} data-testid="active-gallery-url" />
            </>
          )}
        </p>
      )}
      {hasActive && (
        <div className="row">
          <button type="button" data-testid="selections-pick-source" onClick={manage.pickSelectionSource}>
            {t('selections.pickSource')}
          </button>
          <span className="path" data-testid="selections-source-path">
            {selectionSourceFolder ?? t('folders.noneChosen')}
          </span>
        </div>
      )}
      <div className="row">
        <button
          type="button"
          data-testid="selections-refresh"
          disabled={!hasActive || selectionsLoading}
          onClick={manage.loadSelections}
        >
          {selectionsLoading ? t('selections.refreshing') : t('selections.refresh')}
        </button>
        {selections && (
          <span className="hint" data-testid="selections-count">
            {t('selections.count', { count: selections.length })}
          </span>
        )}
      </div>
      {selectionsError && (
        <ProblemText data-testid="selections-error" error={selectionsError} onOpenSettings={onOpenSettings} />
      )}
      {selections && selections.length > 0 && (
        <>
          <Notes selections={selections} />
          <CopyNames manage={manage} />
          <div className="row">
            <button type="button" data-testid="pick-export-folder" onClick={manage.pickExportFolder}>
              {t('selections.pickOutput')}
            </button>
            <span className="path" data-testid="export-folder-path">
              {exportFolder ?? t('folders.noneChosen')}
            </span>
          </div>
          <label className="choice selections-option">
            <input
              type="checkbox"
              data-testid="export-with-siblings"
              checked={manage.withSiblings}
              onChange={(event) => manage.setWithSiblings(event.target.checked)}
            />
            {t('selections.withSiblings')}
          </label>
          <button
            type="button"
            className="primary"
            data-testid="export"
            disabled={!manage.exportEnabled}
            onClick={manage.runExport}
          >
            {exportStatus === 'running' ? t('selections.running') : t('selections.run')}
          </button>
          {exportStatus !== 'idle' && (
            <Progress
              data-testid="export-progress"
              done={exportProgress.done}
              total={exportProgress.total}
              label={t('common.progressCount', exportProgress)}
            />
          )}
          {exportError && <ErrorText data-testid="export-error">{describeError(t, exportError)}</ErrorText>}
          {exportLog.length > 0 && <Log data-testid="export-log" lines={exportLog} />}
        </>
      )}
    </section>
  );
}
